import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import axios from 'axios'
import { createPinia, setActivePinia } from 'pinia'
import { describeFailure, useServerStore } from '../src/stores/server'
import { startApiServer } from './api-server'

let api

beforeAll(async () => {
  api = await startApiServer()
  // The page talks to its own origin; under Node the origin is the test's loopback server.
  axios.defaults.baseURL = api.url
})

afterAll(async () => {
  await api?.close()
})

beforeEach(() => {
  setActivePinia(createPinia())
})

const devices = [
  { id: 7, name: 'wwan1/E3372', has_driver: true, ip_addresses: [{ local: '10.0.1.5', public: '203.0.113.7' }] },
  { id: 3, name: 'eth2', has_driver: false, ip_addresses: [{ local: '10.0.2.5', public: '198.51.100.3' }] },
]
const servers = [
  { port: 10001, device_name: 'wwan1/E3372', device_id: 7, is_support_reset_ip: true, is_running: true },
  { port: 10002, device_name: 'eth2', device_id: 3, is_support_reset_ip: false, is_running: false },
]

const rotation = [
  {
    id: 7,
    name: 'wwan1',
    has_driver: true,
    public_ip: '203.0.113.7',
    measured_at: 1765980000,
    rotating: false,
    last_rotation: null,
    next_rotation: null,
    ports: [{ port: 10001, rotate_url: '/api/v1/rotate?proxy_port=10001', bytes_in: 0, bytes_out: 0, open_connections: 0 }],
  },
]

describe('listings', () => {
  const listings = [
    { operation: 'fetchListDevices', path: '/api/v1/list-devices', field: 'devices', data: devices },
    { operation: 'fetchListProxyServers', path: '/api/v1/proxy-server', field: 'servers', data: servers },
    { operation: 'fetchRotationStatus', path: '/api/v1/status', field: 'rotation', data: rotation },
  ]

  it.each(listings)('$operation stores the data list of GET $path', async ({ operation, path, field, data }) => {
    const store = useServerStore()
    const done = store[operation]()
    const request = await api.nextRequest()
    expect([request.method, request.path]).toEqual(['GET', path])
    request.reply(200, { data, success: true })
    await done
    expect(store[field]).toEqual(data)
  })

  it.each(listings)('$operation keeps the previous list when the request fails', async ({ operation, field, data }) => {
    const store = useServerStore()
    store[field] = data
    const done = store[operation]()
    ;(await api.nextRequest()).reply(500, { message: 'enumeration failed', success: false })
    await expect(done).rejects.toThrow()
    expect(store[field]).toEqual(data)
  })
})

describe('resetDeviceIP', () => {
  it('posts only the device id as JSON and flags that adapter alone until the answer arrives', async () => {
    const store = useServerStore()
    const done = store.resetDeviceIP(7)
    const request = await api.nextRequest()
    expect([request.method, request.path]).toEqual(['POST', '/api/v1/reset-device-ip'])
    expect(request.contentType).toMatch(/^application\/json/)
    expect(JSON.parse(request.body)).toEqual({ device_id: 7 })
    expect(store.deviceIpResetting).toEqual({ 7: true })
    expect(store.resetIPAllDeviceLoading).toBe(false)

    request.reply(200, { data: null, success: true })
    await done
    expect(store.deviceIpResetting[7]).toBeFalsy()
  })

  it('keeps the flags of different adapters apart while both resets run', async () => {
    const store = useServerStore()
    const first = store.resetDeviceIP(7)
    const firstRequest = await api.nextRequest()
    const second = store.resetDeviceIP(3)
    const secondRequest = await api.nextRequest()
    expect(store.deviceIpResetting).toEqual({ 7: true, 3: true })

    secondRequest.reply(200, { data: null, success: true })
    await second
    expect(store.deviceIpResetting).toEqual({ 7: true })

    firstRequest.reply(200, { data: null, success: true })
    await first
    expect(store.deviceIpResetting).toEqual({})
  })
})

describe('resetIpAllDevices', () => {
  it('posts without a body and is flagged until the answer arrives', async () => {
    const store = useServerStore()
    const done = store.resetIpAllDevices()
    const request = await api.nextRequest()
    expect([request.method, request.path, request.body]).toEqual(['POST', '/api/v1/reset-all-ip', ''])
    expect(store.resetIPAllDeviceLoading).toBe(true)
    expect(store.deviceIpResetting).toEqual({})

    request.reply(200, { data: null, success: true })
    await done
    expect(store.resetIPAllDeviceLoading).toBe(false)
  })
})

describe('a failed reset clears its flag and says why', () => {
  const resets = [
    { name: 'resetDeviceIP', run: (store) => store.resetDeviceIP(7), busy: (store) => Boolean(store.deviceIpResetting[7]) },
    { name: 'resetIpAllDevices', run: (store) => store.resetIpAllDevices(), busy: (store) => store.resetIPAllDeviceLoading },
  ]
  const failures = [
    { kind: 'failure envelope', answer: (r) => r.reply(500, { message: 'not found driver', success: false }), text: 'not found driver' },
    { kind: 'bad request envelope', answer: (r) => r.reply(400, { message: 'invalid network device', success: false }), text: 'invalid network device' },
    { kind: 'status without envelope', answer: (r) => r.replyText(502, 'Bad Gateway'), text: 'HTTP 502' },
    { kind: 'dropped connection', answer: (r) => r.drop(), text: /\S/ },
  ]
  const cases = resets.flatMap((reset) => failures.map((failure) => ({ ...reset, ...failure })))

  it.each(cases)('$name after $kind', async ({ run, busy, answer, text }) => {
    const store = useServerStore()
    const done = run(store)
    const request = await api.nextRequest()
    expect(busy(store)).toBe(true)
    answer(request)
    const error = await done.then(
      () => null,
      (e) => e,
    )
    expect(error).not.toBeNull()
    expect(busy(store)).toBe(false)
    expect(describeFailure(error)).toMatch(text)
  })
})
