import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    // The binary embeds whatever lands here; keep the tree flat and predictable.
    assetsDir: 'assets',
    emptyOutDir: true,
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
