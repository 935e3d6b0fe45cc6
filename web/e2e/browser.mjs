import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const chromiumPath = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium'

// Debian's chromium, never a browser downloaded by a test tool. Background services are switched off: the
// namespace has no way out, and their refused connections only slow the start. Playwright gives every
// launch a fresh, empty profile directory.
export async function launchBrowser() {
  if (!fs.existsSync(chromiumPath)) {
    throw new Error(`${chromiumPath} is missing; scripts/install-deps.sh installs the chromium package`)
  }
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-quic',
      '--no-first-run',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// Screenshots are kept as test artefacts in the build tree (or a scratch folder when run by hand).
export function artefactPath(name) {
  const dir = process.env.KORVANE_E2E_ARTEFACTS || path.join(process.cwd(), 'e2e-artefacts')
  fs.mkdirSync(dir, { recursive: true })
  return path.join(dir, name)
}

// What a person sees in one panel: the heading, the alert, and per table row its cells and its button.
// "devices" and "servers" side by side; "rotation" across the page below them.
export const panel = (page, side) =>
  side === 'rotation'
    ? page.locator('.container > .row > .col-12').first()
    : page.locator('.container > .row > .col').nth(side === 'devices' ? 0 : 1)

export async function readPanel(page, side) {
  return panel(page, side).evaluate((root) => {
    const text = (node) =>
      node ? node.innerText.split('\n').map((line) => line.trim()).filter(Boolean).join('\n') : null
    return {
      heading: text(root.querySelector('h5')),
      alert: text(root.querySelector('.alert')),
      headerButton: root.querySelector('h5 + button')?.disabled ?? null,
      columns: [...root.querySelectorAll('thead th')].map(text),
      rows: [...root.querySelectorAll('tbody tr')].map((row) => {
        const button = row.querySelector('button')
        return {
          cells: [...row.cells].map(text),
          button: button && { disabled: button.disabled, spinner: button.querySelector('.spinner-border') !== null },
        }
      }),
    }
  })
}

// Waits a bounded while for a panel to reach a state; the failure shows the last state seen.
export async function waitForPanel(page, side, predicate, attempts = 200) {
  let state
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    state = await readPanel(page, side)
    if (predicate(state)) return state
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  assert.fail(`the ${side} panel did not reach the expected state; last seen: ${JSON.stringify(state, null, 1)}`)
}

export const buttons = (state) => state.rows.map((row) => row.button)
export const idle = { disabled: false, spinner: false }
export const busy = { disabled: true, spinner: true }
