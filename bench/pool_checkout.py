#!/usr/bin/env python
"""Cost of the idle-connection check of the synchronous pools: a poll of the
socket that does not wait, made at each checkout.  Times a lone `SELECT 1`
through MysqlConnector and PsycopgConnector with the check and with it
switched off, and the check on its own."""
import sys
import time

from Tavrik.DB.Connector import MysqlConnector, PsycopgConnector

MYSQL = dict(host="127.0.0.1", port=23306, user="tavrik", password="tavrik", db=sys.argv[1] if len(sys.argv) > 1 else "tavrik_b")
PG = sys.argv[2] if len(sys.argv) > 2 else "postgresql://tavrik:tavrik@127.0.0.1:25432/tavrik_b"
N = 4000


def per_statement(c):
    best = 1e9
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(N):
            c.execute("SELECT 1")
        best = min(best, (time.perf_counter() - t) / N)
    return best * 1e6


for name, c in (("MysqlConnector", MysqlConnector(**MYSQL)), ("PsycopgConnector", PsycopgConnector(PG))):
    driver = type(c._pool.driver)
    checked = per_statement(c)
    gone = driver.gone
    driver.gone = lambda self, con: False
    unchecked = per_statement(c)
    driver.gone = gone
    con = c.getCon()
    t = time.perf_counter()
    for _ in range(100000):
        c._pool.driver.gone(con)
    alone = (time.perf_counter() - t) / 100000 * 1e6
    c.releaseCon(con)
    c.close()
    print("%s: SELECT 1 %.1f us checked, %.1f us unchecked; the check alone %.2f us" % (name, checked, unchecked, alone))
