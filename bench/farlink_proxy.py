#!/usr/bin/python3
"""A far link on loopback: a TCP proxy that delays and rate-limits.

    bench/farlink_proxy.py --to 127.0.0.1:PORT [--rtt-ms 40] [--mbit 200]

listens on a free loopback port (printed on standard output as
"port N", then flushed) and forwards every connection to the target,
as if client and server were a long way apart:

- Delay: every byte arrives half a round trip (20 ms by default) after
  it was sent, in each direction. A new connection costs one extra
  round trip before its first request reaches the server, as the TCP
  handshake does on a real link (connect() returns at once on loopback,
  so the proxy holds the first bytes back instead).
- Rate: each direction is one shared link of the given rate (200 Mbit/s
  by default). All connections queue their bytes on it in the order
  they were read, so eight connections share the rate as eight TCP
  flows on one bottleneck would, and adding connections never adds
  capacity. The two directions are separate links (a full-duplex line):
  requests going up never slow answers coming down.

What it does not model: loss, TCP slow start and the receive window
across the link (each side talks to the proxy over loopback). So it
charges what a launcher controls: a round trip per request that waits
for the one before it, a handshake per new connection, and bytes that
cannot go faster than the line. The proxy reads a chunk only once the
previous one has left the link, so a slow reader holds the sender back
through the kernel's socket buffers, as on a real line.
"""

import argparse
import asyncio
import signal
import sys

AHEAD = 0.010


class Link:
    """One direction of the line: bytes leave one after another at `rate`
    bytes per second and arrive `delay` seconds after they left."""

    def __init__(self, rate, delay):
        self.rate = rate
        self.delay = delay
        self.free_at = 0.0
        self.carried = 0

    def reserve(self, now, size):
        """Queues size bytes on the line; returns when the last one leaves."""
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        self.carried += size
        return self.free_at


async def pump(reader, writer, link, not_before, chunk):
    """Copies reader to writer through link. Bytes are delivered no earlier
    than not_before + link.delay (the handshake, for the upstream side)."""
    loop = asyncio.get_running_loop()
    # Bytes in flight on the line, at most about one bandwidth-delay product
    # plus what the receiver has not read yet.
    queue = asyncio.Queue(maxsize=256)

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivery = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(chunk)
            now = loop.time()
            if not data:
                await queue.put((max(now, not_before) + link.delay, None))
                break
            left = link.reserve(now, len(data))
            await queue.put((max(left, not_before) + link.delay, data))
            # Read on only once the line is nearly free again. A sleep per
            # chunk would cost more than the chunk takes on the line, so
            # up to AHEAD seconds of bytes may wait their turn.
            wait = left - loop.time() - AHEAD
            if wait > 0:
                await asyncio.sleep(wait)
        await delivery
    finally:
        delivery.cancel()


async def serve_connection(client_reader, client_writer, args, up, down):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection(args.host, args.port)
    except OSError:
        client_writer.close()
        return
    handshake_done = accepted + 2 * up.delay
    tasks = [
        asyncio.create_task(pump(client_reader, server_writer, up, handshake_done, args.chunk)),
        asyncio.create_task(pump(server_reader, client_writer, down, 0.0, args.chunk)),
    ]
    try:
        # Either side closing at once (a reset, or the launcher killed) ends
        # both; a clean half-close lets the other direction finish.
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        for task in done:
            task.exception()  # retrieved, so asyncio does not report it
    finally:
        for writer in (client_writer, server_writer):
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--to", required=True, help="target host:port")
    parser.add_argument("--rtt-ms", type=float, default=40.0, help="round trip (ms)")
    parser.add_argument("--mbit", type=float, default=200.0, help="rate per direction (Mbit/s)")
    parser.add_argument("--chunk", type=int, default=65536, help="bytes read at a time")
    parser.add_argument("--listen-port", type=int, default=0, help="0 = any free port")
    args = parser.parse_args()
    args.host, _, port = args.to.rpartition(":")
    args.port = int(port)

    rate = args.mbit * 1e6 / 8
    delay = args.rtt_ms / 2000.0
    up, down = Link(rate, delay), Link(rate, delay)
    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, args, up, down), "127.0.0.1", args.listen_port
    )
    print("port", server.sockets[0].getsockname()[1], flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    print(f"carried {down.carried} bytes down, {up.carried} up", file=sys.stderr, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
