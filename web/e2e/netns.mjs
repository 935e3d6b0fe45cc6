// Runs the calling test file again inside a network namespace, so neither the service nor the browser
// can send anything off this machine: a fresh namespace holding only loopback, or one of the lab's.
import { spawn, spawnSync } from 'node:child_process'
import process from 'node:process'

export const SKIP_EXIT_CODE = 77
const marker = 'KORVANE_E2E_NETNS'

export const insideNamespace = () => Boolean(process.env[marker])

// Where a test cannot run it is skipped, except in CI, which has everything and must not skip quietly.
export function skip(reason) {
  console.log(`${process.env.CI ? 'FAIL' : 'SKIP'}: ${reason}`)
  process.exit(process.env.CI ? 1 : SKIP_EXIT_CODE)
}

export function skipUnlessRoot() {
  if (process.getuid?.() !== 0 || spawnSync('ip', ['-V']).status !== 0) {
    skip('needs root and iproute2 to create a network namespace')
  }
}

function ip(args) {
  const result = spawnSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] })
  if (result.status !== 0) throw new Error(`ip ${args.join(' ')}: ${result.stderr}`)
}

// Runs this test file in the namespace `name` and resolves to its exit status.
export async function rerunInside(name, env = {}) {
  const child = spawn('ip', ['netns', 'exec', name, process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, ...env, [marker]: name },
  })
  const forward = (signal) => child.kill(signal)
  process.on('SIGINT', forward)
  process.on('SIGTERM', forward)
  return new Promise((resolve) => child.on('exit', (status, signal) => resolve(signal ? 1 : status)))
}

// Returns in the copy that runs inside a fresh namespace; the first copy waits for it, deletes the
// namespace and ends with its status.
export async function enterNamespace() {
  if (insideNamespace()) return
  skipUnlessRoot()
  const name = `kvt-e2e-${process.pid}`
  spawnSync('ip', ['netns', 'del', name], { stdio: 'ignore' })
  ip(['netns', 'add', name])
  let code = 1
  try {
    ip(['-n', name, 'link', 'set', 'lo', 'up'])
    code = await rerunInside(name)
  } finally {
    ip(['netns', 'del', name])
  }
  process.exit(code)
}
