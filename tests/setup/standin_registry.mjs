// A stand-in npm registry on loopback that carries one package version from a tarball.
//   node standin_registry.mjs NAME VERSION TARBALL   prints the port, serves until ended
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const [name, version, tarballPath] = process.argv.slice(2);
const tarball = readFileSync(tarballPath);
const integrity = `sha512-${createHash('sha512').update(tarball).digest('base64')}`;
const server = createServer((req, res) => {
  const { port } = server.address();
  const file = `/${name}/-/${name}-${version}.tgz`;
  if (req.url === `/${name}`) {
    const dist = { tarball: `http://127.0.0.1:${port}${file}`, integrity };
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ name, 'dist-tags': { latest: version }, versions: { [version]: { name, version, dist } } }));
  } else if (req.url === file) {
    res.setHeader('Content-Type', 'application/octet-stream');
    res.end(tarball);
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
});
server.listen(0, '127.0.0.1', () => console.log(`${server.address().port} ${integrity}`));
