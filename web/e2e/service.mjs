// The service under test (KORVANE_BINARY), started in the test's own namespace, where its default API
// port cannot be taken by anything else.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import { artefactPath } from './browser.mjs'

export const origin = 'http://127.0.0.1:9876'

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function pageServed() {
  return (await fetch(`${origin}/`)).ok
}

// Starts the service with `args`, its output in the artefact `logName`, and waits until `ready()` gives
// something (by default: the page is served); that is what it resolves to, beside the process. `waiting`
// says in the failure what never came. The process dies with the test process at the latest.
export async function startService({ args = [], logName, ready = pageServed, waiting = () => 'serve the page', attempts = 300 }) {
  const binary = process.env.KORVANE_BINARY
  assert.ok(binary, 'KORVANE_BINARY names the service binary to test')
  const log = fs.openSync(artefactPath(logName), 'w')
  const child = spawn(binary, args, { stdio: ['ignore', log, log] })
  process.on('exit', () => child.kill('SIGKILL'))
  for (let attempt = 0; attempt < attempts && child.exitCode === null; attempt += 1) {
    try {
      const value = await ready()
      if (value) return { child, ready: value }
    } catch {
      // not listening yet
    }
    await sleep(100)
  }
  assert.fail(`the service at ${binary} did not ${waiting()}; see ${artefactPath(logName)}`)
}
