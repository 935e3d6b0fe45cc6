import http from 'node:http'

// A loopback HTTP server that hands every request to the test, which answers it when it chooses. Holding
// an answer back is how a test looks at the store while a request is still under way.
export async function startApiServer() {
  const received = []
  const waiters = []
  const server = http.createServer((req, res) => {
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      const exchange = {
        method: req.method,
        path: req.url,
        contentType: req.headers['content-type'],
        body,
        reply(status, payload) {
          res.writeHead(status, { 'Content-Type': 'application/json' })
          res.end(JSON.stringify(payload) + '\n')
        },
        replyText(status, text) {
          res.writeHead(status, { 'Content-Type': 'text/plain' })
          res.end(text)
        },
        drop() {
          req.socket.destroy()
        },
      }
      const waiter = waiters.shift()
      if (waiter) waiter(exchange)
      else received.push(exchange)
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    nextRequest() {
      if (received.length > 0) return Promise.resolve(received.shift())
      return new Promise((resolve) => waiters.push(resolve))
    },
    async close() {
      server.closeAllConnections()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}
