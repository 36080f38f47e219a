#!/usr/bin/env python
"""Cost of the statement savepoint: N single-row UPDATEs in one task's
transaction after its first write (each guarded), against the same
statements on a bare asyncpg connection in one transaction."""
import asyncio
import sys
import time

import asyncpg
from Tavrik.DB.Connector import AsyncpgConnector
DSN = sys.argv[1] if len(sys.argv) > 1 else "postgresql://tavrik:tavrik@127.0.0.1:25432/tavrik_pb"
N = 2000
async def main():
    raw = await asyncpg.connect(DSN)
    await raw.execute("CREATE SCHEMA IF NOT EXISTS bench_sp; DROP TABLE IF EXISTS bench_sp.t; CREATE TABLE bench_sp.t (id INT PRIMARY KEY, n INT); INSERT INTO bench_sp.t VALUES (1, 0)")
    best_raw = best_tav = 1e9
    for _ in range(3):
        t = time.perf_counter()
        async with raw.transaction():
            for i in range(N):
                await raw.execute("UPDATE bench_sp.t SET n = $1 WHERE id = 1", i)
        best_raw = min(best_raw, time.perf_counter() - t)
    c = AsyncpgConnector(asyncio.get_running_loop(), DSN, min_size=1, max_size=1)
    async def work():
        await c.execute("UPDATE bench_sp.t SET n = 0 WHERE id = 1")
        t = time.perf_counter()
        for i in range(N):
            await c.execute("UPDATE bench_sp.t SET n = %s WHERE id = 1", args=(i,))
        return time.perf_counter() - t
    for _ in range(3):
        best_tav = min(best_tav, await asyncio.get_running_loop().create_task(work()))
    async def reads(write):
        if write:
            await c.execute("UPDATE bench_sp.t SET n = 0 WHERE id = 1")
        else:
            await c.execute("SELECT 1")
        t = time.perf_counter()
        for i in range(N):
            await c.execute("SELECT n FROM bench_sp.t WHERE id = %s", args=(1,))
        return time.perf_counter() - t
    plain = min([await asyncio.get_running_loop().create_task(reads(False)) for _ in range(3)])
    guarded = min([await asyncio.get_running_loop().create_task(reads(True)) for _ in range(3)])
    print("SELECT in a read-only transaction: %.1f us; after a write (guarded): %.1f us" % (plain / N * 1e6, guarded / N * 1e6))
    await c.close()
    await raw.execute("DROP SCHEMA bench_sp CASCADE")
    await raw.close()
    print("bare asyncpg: %.1f us/stmt; guarded (savepoint per statement): %.1f us/stmt" % (best_raw / N * 1e6, best_tav / N * 1e6))
asyncio.run(main())
