// Preloaded into test servers (node --require) that listen on every
// interface: every listen() binds 127.0.0.1 instead, and the port taken is
// reported on standard error.
const net = require("node:net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (args.length > 0 && typeof args[0] === "object" && args[0] !== null && !Array.isArray(args[0])) {
    args[0] = { ...args[0], host: "127.0.0.1" };
  } else if (typeof args[0] === "number" || (typeof args[0] === "string" && /^\d+$/.test(args[0]))) {
    const port = Number(args[0]);
    const rest = args.slice(1).filter((item) => typeof item !== "string");
    args = [port, "127.0.0.1", ...rest];
  }
  this.once("listening", () => {
    const address = this.address();
    if (address && typeof address === "object") process.stderr.write(`listening on 127.0.0.1:${address.port}\n`);
  });
  return listen.apply(this, args);
};
