// Stands in for the service where the test needs adapters, modems and slow resets that an empty network
// namespace cannot give: the same routes, the same JSON envelope, and the built page files served as the
// service serves its embedded copy. Listings answer at once from `devices` and `servers`; every reset is
// held until the test answers it, which is how a test looks at the page while a reset is under way.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'

const contentTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' }

function envelope(res, status, members) {
  res.writeHead(status, { 'Content-Type': 'application/json' })
  res.end(JSON.stringify(members) + '\n')
}

export async function startFakeApi({ distDir, devices = [], servers = [], status = [] }) {
  const api = {
    devices,
    servers,
    // The rotation status list; the test changes it to show a rotation under way and its end.
    status,
    // Path -> [status, message] for the next listing request of that path.
    failNext: {},
    requests: [],
    count(method, path) {
      return this.requests.filter((r) => r.method === method && r.path === path).length
    },
  }
  const heldResets = []
  const resetWaiters = []

  function serveFile(res, urlPath) {
    const relative = urlPath === '/' ? 'index.html' : urlPath.slice(1)
    const file = path.join(distDir, relative)
    if (!file.startsWith(distDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' })
      res.end('404 page not found\n')
      return
    }
    res.writeHead(200, { 'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream' })
    res.end(fs.readFileSync(file))
  }

  function answerListing(res, urlPath, data) {
    const failure = api.failNext[urlPath]
    if (failure) {
      delete api.failNext[urlPath]
      envelope(res, failure[0], { message: failure[1], success: false })
      return
    }
    envelope(res, 200, { data, success: true })
  }

  function holdReset(req, res, body) {
    const reset = {
      path: req.url,
      contentType: req.headers['content-type'] ?? '',
      body,
      succeed: () => envelope(res, 200, { data: null, success: true }),
      fail: (status, message) => envelope(res, status, { message, success: false }),
    }
    const waiter = resetWaiters.shift()
    if (waiter) waiter(reset)
    else heldResets.push(reset)
  }

  const server = http.createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      const urlPath = new URL(req.url, 'http://page').pathname
      api.requests.push({ method: req.method, path: urlPath, body })
      const route = `${req.method} ${urlPath}`
      if (route === 'GET /api/v1/list-devices') return answerListing(res, urlPath, api.devices)
      if (route === 'GET /api/v1/proxy-server') return answerListing(res, urlPath, api.servers)
      if (route === 'GET /api/v1/status') return answerListing(res, urlPath, api.status)
      if (route === 'POST /api/v1/reset-device-ip' || route === 'POST /api/v1/reset-all-ip') {
        return holdReset(req, res, body)
      }
      if (req.method === 'GET') return serveFile(res, urlPath)
      res.writeHead(405)
      res.end()
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))

  api.url = `http://127.0.0.1:${server.address().port}/`
  api.nextReset = () =>
    heldResets.length > 0 ? Promise.resolve(heldResets.shift()) : new Promise((resolve) => resetWaiters.push(resolve))
  api.close = async () => {
    server.closeAllConnections()
    await new Promise((resolve) => server.close(resolve))
  }
  return api
}
