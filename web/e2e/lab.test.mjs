// The whole road through the real service: the page lists the lab's simulated modems and the proxy ports
// the service opened for them, and "Change ip" drives a modem's web interface through the real API.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { artefactPath, busy, buttons, idle, launchBrowser, panel, readPanel, waitForPanel } from './browser.mjs'
import { insideNamespace, rerunInside, skip, skipUnlessRoot, SKIP_EXIT_CODE } from './netns.mjs'
import { origin, startService } from './service.mjs'

// CTest runs the tests from a copy in the build tree and names the repository; by hand they run in web/.
const repo = process.env.KORVANE_SOURCE_DIR || fileURLToPath(new URL('../..', import.meta.url))
const labctl = path.join(repo, 'lab/labctl')
const models = ['e3372', 'olax']

function lab(prefix, command, ...args) {
  const result = spawnSync(labctl, [command, '--prefix', prefix, ...args], { encoding: 'utf8' })
  if (result.status === SKIP_EXIT_CODE) skip(`the lab cannot run here: ${result.stderr.trim()}`)
  if (result.status !== 0) throw new Error(`labctl ${command}: ${result.stderr}`)
  return result.stdout
}

async function waitForLine(file, text) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  throw new Error(`${file} never said "${text}"`)
}

// The first copy builds the lab with one simulated modem web interface per modem, runs the tests again
// in the lab's host namespace, and takes the lab down.
if (!insideNamespace()) {
  skipUnlessRoot()
  assert.ok(process.env.KORVANE_BINARY, 'KORVANE_BINARY names the service binary to test')
  const prefix = `kvw${process.pid}`.slice(0, 12)
  let code = 1
  try {
    const status = JSON.parse(lab(prefix, 'up', '--modems', String(models.length)))
    for (const [i, modem] of status.modems.entries()) {
      const name = `sim${modem.index}`
      lab(prefix, 'spawn', `m${modem.index}`, name, '--', '/usr/bin/env', 'python3', path.join(repo, 'lab/modem_sim.py'),
        '--model', models[i], '--listen', `${modem.gateway}:80`, '--reconnect-delay', '1')
      await waitForLine(path.join(status.state_dir, 'logs', `${name}.log`), 'listening')
    }
    code = await rerunInside(status.namespaces.host, {
      SSL_CERT_FILE: status.ca_cert,
      KORVANE_PUBLIC_IP_ECHO_URL: status.services.echo_url,
      KORVANE_FALLBACK_DNS: status.services.fallback_dns,
      KORVANE_E2E_LAB: JSON.stringify(status),
    })
  } finally {
    lab(prefix, 'down')
  }
  process.exit(code)
}

const labStatus = JSON.parse(process.env.KORVANE_E2E_LAB)
let service
let browser

async function getData(apiPath) {
  const response = await fetch(origin + apiPath)
  assert.equal(response.status, 200, `${apiPath} answered ${response.status}`)
  return (await response.json()).data
}

const simState = async (modem) => (await fetch(`http://${modem.gateway}/__sim/state`)).json()

// The first reconciliation pass measures every modem's public address before the API listens; the
// proxy ports follow from it.
let lastAnswers
async function modemsListed() {
  const [devices, servers] = [await getData('/api/v1/list-devices'), await getData('/api/v1/proxy-server')]
  lastAnswers = { devices, servers }
  return devices.length === models.length && servers.length >= models.length ? lastAnswers : undefined
}

let listed

before(async () => {
  ;({ child: service, ready: listed } = await startService({
    logName: 'lab-service.log',
    ready: modemsListed,
    waiting: () => `list the lab's modems; last answers: ${JSON.stringify(lastAnswers)}`,
    attempts: 600,
  }))
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  service?.kill('SIGTERM')
})

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 480 } })
  const apiCalls = []
  // The rotation panel's status poll runs on its own every few seconds; the steps look at the rest.
  page.on('request', (request) => {
    const call = `${request.method()} ${new URL(request.url()).pathname}`
    if (call !== 'GET /api/v1/status') apiCalls.push(call)
  })
  await page.goto(`${origin}/`)
  await waitForPanel(page, 'devices', (p) => p.rows.length === models.length && p.rows[0].button !== null)
  await waitForPanel(page, 'servers', (p) => p.rows.length === listed.servers.length)
  return { page, apiCalls }
}

// Holds the page's next request to `apiPath` in the browser until the test lets it through to the service.
async function holdNext(page, apiPath) {
  let route
  const arrived = new Promise((resolve) => {
    page.route(`**${apiPath}`, (r) => resolve((route = r)), { times: 1 })
  })
  return { arrived, release: () => route.continue() }
}

describe('page against the service in the lab', () => {
  it('shows the modems and proxy ports as the service lists them', async () => {
    const { devices, servers } = listed
    const byInterface = (m) => devices.find((d) => d.name.startsWith(`${m.host_interface}/`))
    for (const modem of labStatus.modems) {
      const device = byInterface(modem)
      assert.ok(device?.has_driver, `${modem.host_interface} has a driver: ${JSON.stringify(devices)}`)
      assert.deepEqual(device.ip_addresses.map((a) => a.public), [modem.public_address])
    }

    const { page } = await openPage()
    const devicePanel = await readPanel(page, 'devices')
    assert.equal(devicePanel.heading, `Devices (${devices.length})`)
    assert.deepEqual(
      devicePanel.rows.map((row) => row.cells),
      devices.map((d) => [d.name, d.ip_addresses.map((a) => a.public).join('\n'), 'Change ip']),
    )
    const proxyPanel = await readPanel(page, 'servers')
    assert.equal(proxyPanel.heading, `Proxy servers (${servers.length})`)
    assert.deepEqual(
      proxyPanel.rows.map((row) => row.cells),
      servers.map((s) => [
        `http://0.0.0.0:${s.port}`,
        s.device_name,
        s.is_running ? 'Running' : 'Stopped',
        s.is_support_reset_ip ? 'Change ip' : '-',
      ]),
    )
    await page.screenshot({ path: artefactPath('lab-panels.png'), fullPage: true })
    await page.close()
  })

  it('Change ip resets that modem and the reloaded device list shows its new public address', async () => {
    const { page, apiCalls } = await openPage()
    const modem = labStatus.modems[0]
    const rowIndex = listed.devices.findIndex((d) => d.name.startsWith(`${modem.host_interface}/`))
    const deviceID = listed.devices[rowIndex].id
    const resetsBefore = (await simState(modem)).acceptedResets

    const held = await holdNext(page, '/api/v1/reset-device-ip')
    await panel(page, 'devices').locator('tbody tr').nth(rowIndex).getByRole('button', { name: 'Change ip' }).click()
    await held.arrived
    const expectedDevices = listed.devices.map((d, i) => (i === rowIndex ? busy : idle))
    assert.deepEqual(buttons(await waitForPanel(page, 'devices', (p) => p.rows[rowIndex].button.spinner)), expectedDevices)
    assert.deepEqual(
      buttons(await readPanel(page, 'servers')),
      listed.servers.map((s) => (s.is_support_reset_ip ? (s.device_id === deviceID ? busy : idle) : null)),
    )

    // The carrier hands out a new address while the request is on its way, so the service's measurement
    // after the reset is bound to see it.
    const newAddress = lab(labStatus.prefix, 'rotate', String(modem.index)).trim()
    assert.notEqual(newAddress, modem.public_address)
    await held.release()

    const reloaded = await waitForPanel(page, 'devices', (p) => p.rows[rowIndex].cells[1].includes(newAddress), 600)
    assert.deepEqual(buttons(reloaded), listed.devices.map(() => idle))
    assert.ok((await simState(modem)).acceptedResets > resetsBefore, 'the modem was told to reconnect')
    assert.deepEqual(
      apiCalls.filter((c) => c.includes('/api/')).slice(2),
      ['POST /api/v1/reset-device-ip', 'GET /api/v1/list-devices'],
    )
    await page.close()
  })

  it('Reset ip all devices resets every modem and the reloaded list shows all new addresses', async () => {
    const { page, apiCalls } = await openPage()
    const resetsBefore = await Promise.all(labStatus.modems.map(async (m) => (await simState(m)).acceptedResets))

    const held = await holdNext(page, '/api/v1/reset-all-ip')
    await panel(page, 'devices').getByRole('button', { name: 'Reset ip all devices' }).click()
    await held.arrived
    const loading = await waitForPanel(page, 'devices', (p) => p.headerButton)
    assert.deepEqual(loading.rows, [{ cells: ['Loading...'], button: null }])
    assert.deepEqual(
      buttons(await readPanel(page, 'servers')),
      listed.servers.map((s) => (s.is_support_reset_ip ? busy : null)),
    )

    const newAddresses = labStatus.modems.map((m) => lab(labStatus.prefix, 'rotate', String(m.index)).trim())
    await held.release()
    const reloaded = await waitForPanel(
      page,
      'devices',
      (p) => !p.headerButton && newAddresses.every((a) => p.rows.some((row) => row.cells[1] === a)),
      600,
    )
    assert.deepEqual(buttons(reloaded), listed.devices.map(() => idle))
    assert.deepEqual(buttons(await readPanel(page, 'servers')), listed.servers.map((s) => (s.is_support_reset_ip ? idle : null)))
    const resetsAfter = await Promise.all(labStatus.modems.map(async (m) => (await simState(m)).acceptedResets))
    resetsAfter.forEach((count, i) => assert.ok(count > resetsBefore[i], `modem ${i + 1} was told to reconnect`))
    assert.deepEqual(
      apiCalls.filter((c) => c.includes('/api/')).slice(2),
      ['POST /api/v1/reset-all-ip', 'GET /api/v1/list-devices'],
    )
    await page.screenshot({ path: artefactPath('lab-after-reset-all.png'), fullPage: true })
    await page.close()
  })
})
