// The page against a stand-in API holding adapters, modems and proxy ports (see fake-api.mjs).
import assert from 'node:assert/strict'
import path from 'node:path'
import { after, before, beforeEach, afterEach, describe, it } from 'node:test'
import { artefactPath, busy, buttons, idle, launchBrowser, panel, readPanel, waitForPanel as waitFor } from './browser.mjs'
import { startFakeApi } from './fake-api.mjs'
import { enterNamespace } from './netns.mjs'

await enterNamespace()

const distDir = path.resolve(process.env.KORVANE_PAGE_DIST || new URL('../dist', import.meta.url).pathname)

const devices = () => [
  {
    id: 7,
    name: 'wwan1/E3372',
    has_driver: true,
    ip_addresses: [
      { local: '192.0.2.7', public: '203.0.113.7' },
      { local: '2001:db8:7::2', public: '2001:db8:ffff::7' },
    ],
  },
  { id: 9, name: 'wwan0/U80', has_driver: true, ip_addresses: [{ local: '192.0.2.9', public: '203.0.113.9' }] },
  { id: 3, name: 'eth1', has_driver: false, ip_addresses: [{ local: '192.0.2.3', public: '198.51.100.3' }] },
]
const servers = () => [
  { port: 10001, device_name: 'wwan1/E3372', device_id: 7, is_support_reset_ip: true, is_running: true },
  { port: 10002, device_name: 'wwan0/U80', device_id: 9, is_support_reset_ip: true, is_running: false },
  { port: 10003, device_name: 'eth1', device_id: 3, is_support_reset_ip: false, is_running: true },
  { port: 20001, device_name: 'wwan1/E3372', device_id: 7, is_support_reset_ip: true, is_running: true },
]

let browser
let page
let api

before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})
beforeEach(async () => {
  api = await startFakeApi({ distDir, devices: devices(), servers: servers() })
  page = await browser.newPage({ viewport: { width: 1280, height: 720 } })
})
afterEach(async () => {
  await page?.close()
  await api?.close()
})

async function openPage() {
  await page.goto(api.url)
  await waitForPanel('devices', (p) => p.rows.length === 3)
  await waitForPanel('servers', (p) => p.rows.length === 4)
}

const waitForPanel = (side, predicate) => waitFor(page, side, predicate)
const column = (side) => panel(page, side)
const clickRow = (side, index) => column(side).locator('tbody tr').nth(index).locator('button').click()
const clickResetAll = () => column('devices').getByRole('button', { name: 'Reset ip all devices' }).click()

describe('management page with adapters and proxy ports', () => {
  it('lists both panels in the order received, with badges, "-" and public addresses only', async () => {
    await openPage()
    assert.equal(await page.title(), 'Home - Korvane Proxy Server')

    const devicePanel = await readPanel(page, 'devices')
    assert.equal(devicePanel.heading, 'Devices (3)')
    assert.equal(devicePanel.headerButton, false)
    assert.deepEqual(devicePanel.columns, ['Name', 'Network', 'Action'])
    assert.deepEqual(
      devicePanel.rows.map((row) => row.cells),
      [
        ['wwan1/E3372', '203.0.113.7\n2001:db8:ffff::7', 'Change ip'],
        ['wwan0/U80', '203.0.113.9', 'Change ip'],
        ['eth1', '198.51.100.3', '-'],
      ],
    )
    assert.deepEqual(buttons(devicePanel), [idle, idle, null])

    const proxyPanel = await readPanel(page, 'servers')
    assert.equal(proxyPanel.heading, 'Proxy servers (4)')
    assert.deepEqual(proxyPanel.columns, ['Proxy address', 'Device', 'Status', 'Action'])
    assert.deepEqual(
      proxyPanel.rows.map((row) => row.cells),
      [
        ['http://0.0.0.0:10001', 'wwan1/E3372', 'Running', 'Change ip'],
        ['http://0.0.0.0:10002', 'wwan0/U80', 'Stopped', 'Change ip'],
        ['http://0.0.0.0:10003', 'eth1', 'Running', '-'],
        ['http://0.0.0.0:20001', 'wwan1/E3372', 'Running', 'Change ip'],
      ],
    )
    assert.deepEqual(buttons(proxyPanel), [idle, idle, null, idle])

    const badges = await column('servers').locator('tbody .badge').evaluateAll((nodes) =>
      nodes.map((node) => [node.textContent.trim(), [...node.classList].filter((c) => c.startsWith('text-bg-'))]),
    )
    assert.deepEqual(badges, [
      ['Running', ['text-bg-info']],
      ['Stopped', ['text-bg-danger']],
      ['Running', ['text-bg-info']],
      ['Running', ['text-bg-info']],
    ])
    // Bootstrap's stylesheet is in force, not just its class names.
    const primary = await column('devices').getByRole('button', { name: 'Reset ip all devices' }).evaluate(
      (node) => getComputedStyle(node).backgroundColor,
    )
    assert.equal(primary, 'rgb(13, 110, 253)')
    await page.screenshot({ path: artefactPath('panels.png'), fullPage: true })
  })

  const singleResets = [
    { from: 'the device panel', click: () => clickRow('devices', 0) },
    { from: 'the proxy panel', click: () => clickRow('servers', 3) },
  ]
  for (const { from, click } of singleResets) {
    it(`a reset from ${from} disables exactly that adapter's buttons, then reloads the device list only`, async () => {
      await openPage()
      await click()
      const first = await api.nextReset()
      assert.equal(first.path, '/api/v1/reset-device-ip')
      assert.match(first.contentType, /^application\/json/)
      assert.deepEqual(JSON.parse(first.body), { device_id: 7 })

      // Adapter 7 owns device row 0 and proxy rows 0 and 3; nothing else is held.
      await waitForPanel('devices', (p) => p.rows[0].button.spinner)
      assert.deepEqual(buttons(await readPanel(page, 'devices')), [busy, idle, null])
      assert.deepEqual(buttons(await waitForPanel('servers', (p) => p.rows[0].button.spinner)), [busy, idle, null, busy])
      assert.equal((await readPanel(page, 'devices')).headerButton, false)

      // Another adapter can be reset meanwhile.
      await clickRow('devices', 1)
      const second = await api.nextReset()
      assert.deepEqual(JSON.parse(second.body), { device_id: 9 })
      assert.deepEqual(buttons(await waitForPanel('servers', (p) => p.rows[1].button.spinner)), [busy, busy, null, busy])

      api.devices[0].ip_addresses[0].public = '203.0.113.77'
      first.succeed()
      const reloaded = await waitForPanel('devices', (p) => p.rows[0].cells[1].startsWith('203.0.113.77'))
      assert.deepEqual(buttons(reloaded), [idle, busy, null])
      assert.deepEqual(buttons(await waitForPanel('servers', (p) => !p.rows[0].button.spinner)), [idle, busy, null, idle])

      second.succeed()
      assert.deepEqual(buttons(await waitForPanel('devices', (p) => !p.rows[1].button.disabled)), [idle, idle, null])
      await waitForPanel('devices', () => api.count('GET', '/api/v1/list-devices') === 3)
      assert.equal(api.count('GET', '/api/v1/proxy-server'), 1)
    })
  }

  it('a reset of all shows the loading row and disables every proxy button until the list is reloaded', async () => {
    await openPage()
    await clickResetAll()
    const reset = await api.nextReset()
    assert.deepEqual([reset.path, reset.body], ['/api/v1/reset-all-ip', ''])

    const loading = await waitForPanel('devices', (p) => p.headerButton)
    assert.deepEqual(loading.rows, [{ cells: ['Loading...'], button: null }])
    assert.equal(loading.heading, 'Devices (3)')
    assert.deepEqual(buttons(await waitForPanel('servers', (p) => p.rows[0].button.spinner)), [busy, busy, null, busy])
    await page.screenshot({ path: artefactPath('reset-all.png'), fullPage: true })

    reset.succeed()
    const done = await waitForPanel('devices', (p) => p.rows.length === 3)
    assert.equal(done.headerButton, false)
    assert.deepEqual(buttons(done), [idle, idle, null])
    assert.deepEqual(buttons(await readPanel(page, 'servers')), [idle, idle, null, idle])
    assert.equal(api.count('GET', '/api/v1/list-devices'), 2)
    assert.equal(api.count('GET', '/api/v1/proxy-server'), 1)
  })

  const failedResets = [
    { start: 'Change ip in the device panel', click: () => clickRow('devices', 0), status: 500, message: 'not found driver', panel: 'devices' },
    { start: 'Change ip in the proxy panel', click: () => clickRow('servers', 1), status: 500, message: 'huawei lte driver error', panel: 'servers' },
    { start: 'Reset ip all devices', click: clickResetAll, status: 500, message: 'cannot list adapters', panel: 'devices' },
  ]
  for (const { start, click, status, message, panel } of failedResets) {
    it(`a failed reset from ${start} frees the buttons and says why in that panel`, async () => {
      await openPage()
      await click()
      ;(await api.nextReset()).fail(status, message)

      const failed = await waitForPanel(panel, (p) => p.alert !== null)
      assert.equal(failed.alert, `Reset failed: ${message}`)
      const other = await readPanel(page, panel === 'devices' ? 'servers' : 'devices')
      assert.equal(other.alert, null)
      const devicePanel = await waitForPanel('devices', (p) => p.rows.length === 3)
      assert.equal(devicePanel.headerButton, false)
      assert.deepEqual(buttons(devicePanel), [idle, idle, null])
      assert.deepEqual(buttons(await readPanel(page, 'servers')), [idle, idle, null, idle])
      assert.equal(api.count('GET', '/api/v1/list-devices'), 1)
      if (panel === 'servers') await page.screenshot({ path: artefactPath('reset-failed.png'), fullPage: true })
    })
  }

  it('a failed first listing leaves the empty list and says why', async () => {
    api.failNext['/api/v1/list-devices'] = [500, 'enumeration broke']
    api.failNext['/api/v1/proxy-server'] = [503, 'registry away']
    await page.goto(api.url)
    const devicePanel = await waitForPanel('devices', (p) => p.alert !== null)
    assert.equal(devicePanel.alert, 'Loading devices failed: enumeration broke')
    assert.equal(devicePanel.heading, 'Devices (0)')
    assert.equal(devicePanel.headerButton, false)
    assert.deepEqual(devicePanel.rows.map((row) => row.cells), [
      ['No network devices are available or the network device is not supported.'],
    ])
    const proxyPanel = await waitForPanel('servers', (p) => p.alert !== null)
    assert.equal(proxyPanel.alert, 'Loading proxy servers failed: registry away')
    assert.deepEqual(proxyPanel.rows.map((row) => row.cells), [['No proxy servers have been created at this time.']])
  })
})
