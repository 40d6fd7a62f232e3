"""A TCP relay on loopback that holds every chunk for a fixed time in each direction,
however much is in flight: a link with the latency of a hosted PACS and ample bandwidth.

    python3 latency_relay.py LISTEN_PORT TARGET_PORT DELAY_MS

Prints "ready" once it listens; runs until it is ended."""

import asyncio
import socket
import sys


async def carry(reader, writer, delay):
    """Copies one direction: each chunk is read at once and written `delay` seconds
    later, so what is in flight is never limited by the relay."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivery = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(1 << 20)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await delivery
    except (ConnectionError, OSError):
        delivery.cancel()


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def main(listen_port, target_port, delay):
    async def relay(client_reader, client_writer):
        try:
            node_reader, node_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        no_delay(client_writer)
        no_delay(node_writer)
        await asyncio.gather(carry(client_reader, node_writer, delay),
                             carry(node_reader, client_writer, delay), return_exceptions=True)
        for w in (client_writer, node_writer):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", listen_port, backlog=64)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000))
