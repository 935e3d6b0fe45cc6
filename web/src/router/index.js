import { createRouter, createWebHistory } from 'vue-router'
import HomeView from '../views/HomeView.vue'

export const productName = 'Korvane Proxy Server'

const router = createRouter({
  history: createWebHistory('/'),
  routes: [{ path: '/', name: 'home', component: HomeView, meta: { title: 'Home' } }],
})

router.afterEach((to) => {
  document.title = `${to.meta.title} - ${productName}`
})

export default router
