// The page as the service itself serves it from the files built into the binary, with the real API. The
// namespace has no adapters, so both lists are empty.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artefactPath, launchBrowser, readPanel } from './browser.mjs'
import { enterNamespace } from './netns.mjs'
import { origin, startService } from './service.mjs'

await enterNamespace()

const distDir = process.env.KORVANE_PAGE_DIST

let service
let browser

before(async () => {
  ;({ child: service } = await startService({ logName: 'service.log' }))
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  service?.kill('SIGTERM')
})

describe('page served by the service', () => {
  it('the shell, before its script has run, is the built index.html with only the mount point', async () => {
    const served = await (await fetch(`${origin}/`)).text()
    if (distDir) assert.equal(served, fs.readFileSync(path.join(distDir, 'index.html'), 'utf8'))

    const page = await browser.newPage()
    await page.route('**/assets/*.js', (route) => route.abort())
    await page.goto(`${origin}/`)
    assert.equal(await page.title(), 'Korvane Proxy Server')
    const shell = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
      script: [...document.scripts].map((s) => [s.type, s.hasAttribute('crossorigin'), s.getAttribute('src')]),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => [l.hasAttribute('crossorigin'), l.getAttribute('href')]),
      body: document.body.innerHTML.trim(),
    }))
    await page.close()
    const { script, styles, ...head } = shell
    assert.deepEqual(head, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      icon: '/favicon.ico',
      body: '<div id="app"></div>',
    })
    assert.equal(script.length, 1)
    assert.deepEqual(script[0].slice(0, 2), ['module', true])
    assert.match(script[0][2], /^\/assets\/index-[\w-]+\.js$/)
    assert.equal(styles.length, 1)
    assert.equal(styles[0][0], true)
    assert.match(styles[0][1], /^\/assets\/index-[\w-]+\.css$/)
  })

  it('with no adapters both panels show their count 0 and empty text, and the title reads Home', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 480 } })
    const missing = []
    page.on('response', (response) => {
      if (response.status() === 404) missing.push(new URL(response.url()).pathname)
    })
    await page.goto(`${origin}/`)
    await page.getByText('No network devices are available or the network device is not supported.').waitFor()
    await page.getByText('No proxy servers have been created at this time.').waitFor()
    assert.equal(await page.title(), 'Home - Korvane Proxy Server')

    const devicePanel = await readPanel(page, 'devices')
    assert.deepEqual(
      { heading: devicePanel.heading, alert: devicePanel.alert, headerButton: devicePanel.headerButton, rows: devicePanel.rows.length },
      { heading: 'Devices (0)', alert: null, headerButton: false, rows: 1 },
    )
    const proxyPanel = await readPanel(page, 'servers')
    assert.deepEqual(
      { heading: proxyPanel.heading, alert: proxyPanel.alert, rows: proxyPanel.rows.length },
      { heading: 'Proxy servers (0)', alert: null, rows: 1 },
    )
    await page.screenshot({ path: artefactPath('service-empty.png'), fullPage: true })
    // The shell names an icon that is not shipped (whether the browser asks for it is its own business);
    // everything else the page loads must be there.
    assert.deepEqual(missing.filter((p) => p !== '/favicon.ico'), [])
    const icon = await fetch(`${origin}/favicon.ico`)
    assert.deepEqual([icon.status, await icon.text()], [404, '404 page not found\n'])
    await page.close()
  })

  it('a reset of all modems with no adapters succeeds and reloads the device list', async () => {
    const page = await browser.newPage()
    const requests = []
    // The rotation panel's status poll runs on its own every few seconds; the steps look at the rest.
    page.on('request', (request) => {
      const call = `${request.method()} ${new URL(request.url()).pathname}`
      if (call !== 'GET /api/v1/status') requests.push(call)
    })
    await page.goto(`${origin}/`)
    await page.getByText('No network devices are available or the network device is not supported.').waitFor()

    const reloaded = page.waitForResponse((r) => r.url().endsWith('/api/v1/list-devices'))
    const reset = page.waitForResponse((r) => r.url().endsWith('/api/v1/reset-all-ip'))
    await page.getByRole('button', { name: 'Reset ip all devices' }).click()
    assert.equal((await reset).status(), 200)
    await reloaded
    await page.getByText('No network devices are available or the network device is not supported.').waitFor()
    assert.equal((await readPanel(page, 'devices')).alert, null)
    assert.equal(await page.getByRole('button', { name: 'Reset ip all devices' }).isDisabled(), false)
    const calls = requests.filter((r) => r.includes('/api/'))
    assert.deepEqual(calls.slice(0, 2).sort(), ['GET /api/v1/list-devices', 'GET /api/v1/proxy-server'])
    assert.deepEqual(calls.slice(2), ['POST /api/v1/reset-all-ip', 'GET /api/v1/list-devices'])
    await page.close()
  })
})
