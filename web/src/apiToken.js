import axios from 'axios'
import { reactive } from 'vue'

// The API token, for a service that asks for one: entered once in a small form, kept in the browser's
// session storage (gone with the tab) and sent as a Bearer credential on every API request.
const storageKey = 'korvane.apiToken'

// What the form shows: whether it is open, and whether the token given last was refused.
export const tokenPrompt = reactive({ open: false, refused: false })

// The form's answer, shared by every request refused while it is open, so the operator is asked once.
let answered = null
let answer = null

export const storedToken = () => sessionStorage.getItem(storageKey) || ''
const credentials = (token) => (token ? `Bearer ${token}` : '')

export function submitToken(token) {
  sessionStorage.setItem(storageKey, token)
  tokenPrompt.open = false
  const done = answer
  answered = null
  answer = null
  done?.()
}

function askForToken(refused) {
  if (!answered) {
    tokenPrompt.refused = refused
    tokenPrompt.open = true
    answered = new Promise((resolve) => {
      answer = resolve
    })
  }
  return answered
}

// Adds the token to every request of `client`; a 401 opens the form, and the request is sent again with
// the token given there.
export function useApiToken(client = axios) {
  client.interceptors.request.use((config) => {
    const token = storedToken()
    if (token) config.headers.set('Authorization', credentials(token))
    return config
  })
  client.interceptors.response.use(undefined, async (error) => {
    if (error.response?.status !== 401) throw error
    const sent = error.config.headers.get('Authorization') || ''
    // A token given while this request was under way is tried before the operator is asked again.
    if (sent === credentials(storedToken())) await askForToken(sent !== '')
    return client.request(error.config)
  })
}
