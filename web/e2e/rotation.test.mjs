// The rotation panel against a stand-in API (see fake-api.mjs): a modem shown while it rotates, then with
// its new address and the old -> new of its rotation, the per-port traffic, and the copy of a port's link.
import assert from 'node:assert/strict'
import path from 'node:path'
import { after, afterEach, before, beforeEach, describe, it } from 'node:test'
import { artefactPath, launchBrowser, panel, readPanel, waitForPanel } from './browser.mjs'
import { startFakeApi } from './fake-api.mjs'
import { enterNamespace } from './netns.mjs'

await enterNamespace()

const distDir = path.resolve(process.env.KORVANE_PAGE_DIST || new URL('../dist', import.meta.url).pathname)

const port = (number, extra = {}) => ({
  port: number,
  local_ip: '192.0.2.7',
  public_ip: '203.0.113.7',
  measured_at: 1765980000,
  is_running: true,
  bytes_in: 2048,
  bytes_out: 3 * 1024 * 1024,
  open_connections: 2,
  total_connections: 17,
  rotate_url: `/api/v1/rotate?proxy_port=${number}`,
  ...extra,
})

const adapter = (extra = {}) => ({
  id: 7,
  name: 'wwan1',
  has_driver: true,
  public_ip: '203.0.113.7',
  measured_at: 1765980000,
  rotating: false,
  last_rotation: null,
  next_rotation: null,
  ports: [port(10001)],
  ...extra,
})

let browser
let context
let page
let api

before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})
beforeEach(async () => {
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
  page = await context.newPage()
})
afterEach(async () => {
  await context?.close()
  await api?.close()
})

const rowOf = (state) => state.rows[0].cells

describe('rotation panel', () => {
  it('shows a modem as rotating, then its new address and the old -> new of the rotation', async () => {
    api = await startFakeApi({ distDir, status: [adapter({ rotating: true })] })
    await page.goto(api.url)
    // The two panels of the page are there as before.
    await waitForPanel(page, 'devices', (p) => p.heading === 'Devices (0)')
    await waitForPanel(page, 'servers', (p) => p.heading === 'Proxy servers (0)')

    const rotating = await waitForPanel(page, 'rotation', (p) => p.rows.length === 1 && p.rows[0].cells[0] === 'wwan1')
    assert.equal(rotating.heading, 'Rotation (1)')
    assert.deepEqual(rotating.columns, ['Modem', 'Public address', 'Last rotation', 'Next rotation', 'Ports'])
    assert.deepEqual(rowOf(rotating).slice(0, 4), ['wwan1', 'Rotating...', '-', '-'])
    assert.equal(await panel(page, 'rotation').locator('.public-address .spinner-border').count(), 1)
    assert.equal(rowOf(rotating)[4], '10001: in 2.0 KiB, out 3.0 MiB, 2 open\nCopy rotation link')
    await page.screenshot({ path: artefactPath('rotation-running.png'), fullPage: true })

    // The rotation ends; the panel's next look shows it without a reload.
    const next = 1765980600
    api.status = [
      adapter({
        public_ip: '203.0.113.8',
        last_rotation: { at: 1765980100, old_ip: '203.0.113.7', new_ip: '203.0.113.8', changed: true, attempts: 2, seconds: 7.5, error: '' },
        next_rotation: next,
        ports: [port(10001, { public_ip: '203.0.113.8', open_connections: 0 })],
      }),
    ]
    const done = await waitForPanel(page, 'rotation', (p) => p.rows[0].cells[1] === '203.0.113.8')
    const nextText = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), next)
    assert.deepEqual(rowOf(done).slice(0, 4), ['wwan1', '203.0.113.8', '203.0.113.7 -> 203.0.113.8', nextText])
    assert.equal(await panel(page, 'rotation').locator('.spinner-border').count(), 0)
    assert.match(rowOf(done)[4], /^10001: in 2.0 KiB, out 3.0 MiB, 0 open/)
    await page.screenshot({ path: artefactPath('rotation-done.png'), fullPage: true })
  })

  it('says why a rotation failed, and copies the rotation link of a port', async () => {
    api = await startFakeApi({
      distDir,
      status: [
        adapter({
          last_rotation: { at: 1765980100, old_ip: '203.0.113.7', new_ip: '203.0.113.7', changed: false, attempts: 3, seconds: 21, error: 'the public address stayed 203.0.113.7 after 3 resets' },
          ports: [port(10001), port(20001, { local_ip: '2001:db8::2' })],
        }),
      ],
    })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: api.url })
    await page.goto(api.url)
    const state = await waitForPanel(page, 'rotation', (p) => p.rows.length === 1 && p.rows[0].cells[0] === 'wwan1')
    assert.equal(rowOf(state)[2], '203.0.113.7 -> 203.0.113.7 (the public address stayed 203.0.113.7 after 3 resets)')

    await panel(page, 'rotation').locator('[data-port="20001"] button').click()
    await waitForPanel(page, 'rotation', (p) => p.rows[0].cells[4].includes('Copied'))
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    assert.equal(copied, new URL('/api/v1/rotate?proxy_port=20001', api.url).href)
    const texts = await panel(page, 'rotation').locator('.port button').allInnerTexts()
    assert.deepEqual(texts.map((t) => t.trim()), ['Copy rotation link', 'Copied'])
  })

  it('shows the empty list without proxy ports', async () => {
    api = await startFakeApi({ distDir })
    await page.goto(api.url)
    const state = await waitForPanel(page, 'rotation', (p) => p.heading === 'Rotation (0)' && p.rows.length === 1)
    assert.deepEqual(state.rows.map((row) => row.cells), [['No modem has a proxy port yet.']])
    assert.equal(state.alert, null)
  })
})
