// Runs the calling test file again inside a network namespace of its own that holds only loopback, so
// neither the service nor the browser can send anything off this machine.
import { spawn, spawnSync } from 'node:child_process'
import process from 'node:process'

export const SKIP_EXIT_CODE = 77
const marker = 'KORVANE_E2E_NETNS'

function canMakeNamespaces() {
  return process.getuid?.() === 0 && spawnSync('ip', ['-V']).status === 0
}

function ip(args) {
  return spawnSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] })
}

// Returns in the child, which runs the tests; the parent only waits for it and never returns.
export async function enterNamespace() {
  if (process.env[marker]) return process.env[marker]
  if (!canMakeNamespaces()) {
    console.log('SKIP: needs root and iproute2 to create a network namespace')
    process.exit(SKIP_EXIT_CODE)
  }
  const name = `kvt-e2e-${process.pid}`
  ip(['netns', 'del', name])
  for (const args of [['netns', 'add', name], ['-n', name, 'link', 'set', 'lo', 'up']]) {
    const result = ip(args)
    if (result.status !== 0) throw new Error(`ip ${args.join(' ')}: ${result.stderr}`)
  }
  const child = spawn('ip', ['netns', 'exec', name, process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, [marker]: name },
  })
  const forward = (signal) => child.kill(signal)
  process.on('SIGINT', forward)
  process.on('SIGTERM', forward)
  const code = await new Promise((resolve) => child.on('exit', (status, signal) => resolve(signal ? 1 : status)))
  ip(['netns', 'del', name])
  process.exit(code)
}
