import { defineStore } from 'pinia'
import axios from 'axios'

// Every operation rejects when its request fails, after clearing the flag it set: a failed reset must not
// leave the adapter's buttons disabled until the page is reloaded. The panels turn the rejection into text.
export const useServerStore = defineStore('server', {
  state: () => ({
    servers: [],
    devices: [],
    resetIPAllDeviceLoading: false,
    deviceIpResetting: {},
    // GET /api/v1/status: per adapter with proxy ports, its address, rotations and traffic.
    rotation: [],
  }),
  actions: {
    async fetchListProxyServers() {
      const response = await axios.get('/api/v1/proxy-server')
      this.servers = response.data.data
    },
    async fetchListDevices() {
      const response = await axios.get('/api/v1/list-devices')
      this.devices = response.data.data
    },
    async fetchRotationStatus() {
      const response = await axios.get('/api/v1/status')
      this.rotation = response.data.data
    },
    async resetDeviceIP(id) {
      this.deviceIpResetting[id] = true
      try {
        await axios.post('/api/v1/reset-device-ip', { device_id: id })
      } finally {
        delete this.deviceIpResetting[id]
      }
    },
    async resetIpAllDevices() {
      this.resetIPAllDeviceLoading = true
      try {
        await axios.post('/api/v1/reset-all-ip')
      } finally {
        this.resetIPAllDeviceLoading = false
      }
    },
  },
})

// The API explains its failures in the envelope's "message"; a proxy or a dropped connection may not.
export function describeFailure(error) {
  const response = error?.response
  if (response) {
    const message = response.data?.message
    return typeof message === 'string' && message !== '' ? message : `HTTP ${response.status}`
  }
  return error?.message || String(error)
}
