// The page of a service that asks for an API token: the page asks for it once, keeps it for the tab and
// sends it on every API call; a link with the token as its key works without the page. The namespace has
// no adapters, so both lists are empty once the page is let in.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artefactPath, launchBrowser } from './browser.mjs'
import { enterNamespace } from './netns.mjs'
import { origin, startService } from './service.mjs'

await enterNamespace()

const token = 'e2e-T0ken_of+the/page'
const noDevices = 'No network devices are available or the network device is not supported.'
const noServers = 'No proxy servers have been created at this time.'

let service
let browser
let folder

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-token-'))
  const config = path.join(folder, 'korvane.toml')
  fs.writeFileSync(config, `[api]\ntoken = "${token}"\n`)
  ;({ child: service } = await startService({ args: ['-config', config], logName: 'token-service.log' }))
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  service?.kill('SIGTERM')
  if (folder) fs.rmSync(folder, { recursive: true, force: true })
})

// Every API call the page makes, with the credentials it sent and the status it got.
function recordCalls(page) {
  const calls = []
  page.on('response', async (response) => {
    const url = new URL(response.url())
    if (!url.pathname.startsWith('/api/')) return
    const authorization = (await response.request().allHeaders()).authorization ?? null
    calls.push({ path: url.pathname, authorization, status: response.status() })
  })
  return calls
}

const form = (page) => page.getByRole('form', { name: 'API token' })

async function enterToken(page, value) {
  await form(page).getByLabel('This service asks for its API token.').fill(value)
  await form(page).getByRole('button', { name: 'Continue' }).click()
}

describe('page of a service with an API token', () => {
  it('asks once, is refused a wrong token, then loads both lists with the token on every call', async () => {
    const page = await browser.newPage()
    const calls = recordCalls(page)
    await page.goto(`${origin}/`)
    await form(page).waitFor()
    assert.equal(await form(page).count(), 1)
    assert.equal(await page.getByRole('alert').count(), 0, 'nothing refused yet: no warning')

    await enterToken(page, 'not-the-token')
    await form(page).getByText('The token was not accepted.').waitFor()
    await enterToken(page, token)
    await page.getByText(noDevices).waitFor()
    await page.getByText(noServers).waitFor()
    assert.equal(await form(page).count(), 0)
    assert.equal(await page.evaluate(() => sessionStorage.getItem('korvane.apiToken')), token)

    const bearer = `Bearer ${token}`
    const byPath = (p) => calls.filter((c) => c.path === p).map((c) => [c.authorization, c.status])
    for (const p of ['/api/v1/list-devices', '/api/v1/proxy-server']) {
      const seen = byPath(p)
      assert.deepEqual(seen[0], [null, 401], `${p} first goes without a token`)
      assert.deepEqual(seen.at(-1), [bearer, 200], `${p} ends with the token`)
    }
    await page.screenshot({ path: artefactPath('token-entered.png'), fullPage: true })

    // A reload in the same tab keeps the token: no form, and the token from the first call on.
    calls.length = 0
    await page.reload()
    await page.getByText(noServers).waitFor()
    await page.getByText(noDevices).waitFor()
    assert.equal(await form(page).count(), 0)
    assert.ok(calls.length >= 2, JSON.stringify(calls))
    assert.deepEqual(calls.filter((c) => c.authorization !== bearer || c.status !== 200), [])

    // The page's own reset of all modems carries it too. Read from the response itself: the recorder's
    // entry is written a moment after the response resolves.
    const reset = page.waitForResponse((r) => r.url().endsWith('/api/v1/reset-all-ip'))
    await page.getByRole('button', { name: 'Reset ip all devices' }).click()
    const answer = await reset
    assert.equal(answer.status(), 200)
    assert.equal((await answer.request().allHeaders()).authorization, bearer)
    await page.close()
  })

  it('a new tab asks again: the token is kept for the tab only', async () => {
    const page = await browser.newPage()
    await page.goto(`${origin}/`)
    await form(page).waitFor()
    await page.close()
  })

  it('links and scripts: the key in the query opens a route, nothing else does', async () => {
    const key = encodeURIComponent(token)
    const cases = [
      ['/api/v1/proxy-server', 401],
      [`/api/v1/proxy-server?key=${key}`, 200],
      [`/api/v1/proxy-server?key=${encodeURIComponent('wrong')}`, 401],
      ['/metrics', 401],
      [`/metrics?key=${key}`, 200],
      // No adapter here holds the port: the route itself answers, past the token.
      [`/api/v1/reset-proxy-ip-app?proxy_port=10001&key=${key}`, 400],
    ]
    for (const [target, status] of cases) {
      const response = await fetch(`${origin}${target}`)
      assert.equal(response.status, status, target)
      if (status === 401) assert.equal(response.headers.get('www-authenticate'), 'Bearer', target)
    }
  })
})
