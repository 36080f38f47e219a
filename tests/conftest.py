"""Shared fixtures: a real SQLite file per test (sync and aiosqlite), and a
real MariaDB/MySQL server and a real PostgreSQL server when `make test`
started them (TAVRIK_MYSQL_* and TAVRIK_PG_* in the environment)."""
import asyncio
import os
from urllib.parse import quote

import pytest

# The cluster's tests need the 3-node cluster `make test-cluster` starts.
if not os.environ.get("TAVRIK_GALERA_HOSTS"):
    collect_ignore = ["cluster"]


def _drop_handle():
    from Tavrik.DB.DB import DB

    return DB.drop()


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "tavrik.db")


@pytest.fixture
def sqlite_db(db_path):
    """A Sqlite3Connector on a fresh file, installed as the handle, with every
    declared table created.  Yields the connector."""
    from Tavrik.DB.Connector import Sqlite3Connector
    from Tavrik.DB.DB import DB
    from Tavrik.Ext import generate_table

    import tests.models  # noqa: F401  (declares the shared models)

    connector = Sqlite3Connector(db_path, showLog=False)
    DB.create(connector)
    try:
        generate_table()
        yield connector
    finally:
        _drop_handle()
        connector.close()


def _server_settings(prefix, default_port, db_key):
    """The settings `make test` exported for one server (TAVRIK_<prefix>_*),
    or None when it started none."""
    host = os.environ.get("TAVRIK_%s_HOST" % prefix)
    if not host:
        return None
    return {
        "host": host,
        "port": int(os.environ.get("TAVRIK_%s_PORT" % prefix, default_port)),
        "user": os.environ["TAVRIK_%s_USER" % prefix],
        "password": os.environ.get("TAVRIK_%s_PASSWORD" % prefix, ""),
        db_key: os.environ["TAVRIK_%s_DB" % prefix],
    }


def _require(settings, name, package):
    """Settings of a server the test needs: missing is a failure in CI, a skip elsewhere."""
    if settings is None:
        if os.environ.get("CI"):
            pytest.fail("CI run without a %s server: `make test` must start one" % name)
        pytest.skip("no %s server: run the tests through `make test` (as root, it installs and starts %s)"
                    % (name, package))
    return settings


def mysql_settings():
    """Connection settings of the test server, or None when none runs."""
    settings = _server_settings("MYSQL", "3306", "db")
    if settings is not None:
        settings["autocommit"] = False
    return settings


def require_mysql():
    return _require(mysql_settings(), "MySQL", "MariaDB")


async def _mysql_reset(settings):
    """Drops every table of the test schema so each test starts empty."""
    import aiomysql

    con = await aiomysql.connect(**{k: v for k, v in settings.items() if k != "autocommit"})
    try:
        async with con.cursor() as cur:
            await cur.execute(
                "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s", (settings["db"],)
            )
            names = [r[0] for r in await cur.fetchall()]
            await cur.execute("SET FOREIGN_KEY_CHECKS = 0")
            for name in names:
                await cur.execute("DROP TABLE `%s`" % name.replace("`", "``"))
        await con.commit()
    finally:
        con.close()


def pg_settings():
    """Connection settings of the PostgreSQL test server, or None when none runs."""
    return _server_settings("PG", "5432", "dbname")


def require_pg():
    return _require(pg_settings(), "PostgreSQL", "PostgreSQL")


def _pg_reset(dsn):
    """Drops everything in the test database's public schema so each test
    starts empty (the test role owns the database, so it may)."""
    import psycopg

    with psycopg.connect(dsn, autocommit=True) as con:
        con.execute("DROP SCHEMA public CASCADE")
        con.execute("CREATE SCHEMA public")


@pytest.fixture
def pg_dsn():
    """The PostgreSQL test server's URL, postgresql://user:password@host:port/db,
    as both drivers (psycopg, asyncpg) read it, with an empty database."""
    s = require_pg()
    dsn = "postgresql://%s:%s@%s:%d/%s" % (
        quote(s["user"], safe=""), quote(s["password"], safe=""), s["host"], s["port"], quote(s["dbname"], safe=""))
    _pg_reset(dsn)
    return dsn


@pytest.fixture(params=["aiosqlite", "mysql"])
async def async_db(request, db_path):
    """The installed asynchronous connector, over aiosqlite and over MySQL,
    with every declared table created.  Yields the connector."""
    async for connector in _installed_async_connector(request.param, db_path):
        yield connector


@pytest.fixture
async def mysql_db(db_path):
    """As async_db, on MySQL only."""
    async for connector in _installed_async_connector("mysql", db_path):
        yield connector


async def _installed_async_connector(kind, db_path):
    from Tavrik.DB.Connector import AioMysqlConnector, AioSqliteConnector
    from Tavrik.DB.DB import DB
    from Tavrik.Ext import generate_table

    import tests.models  # noqa: F401

    loop = asyncio.get_running_loop()
    if kind == "aiosqlite":
        connector = AioSqliteConnector(loop, path=db_path, showLog=False)
    else:
        settings = require_mysql()
        await _mysql_reset(settings)
        connector = AioMysqlConnector(loop, **settings)
        while not connector.isReady:
            await asyncio.sleep(0.01)
    DB.create(connector)
    try:
        await asyncio.get_running_loop().create_task(generate_table())
        yield connector
    finally:
        _drop_handle()
        close = getattr(connector, "close", None)
        if close is not None:
            res = close()
            if asyncio.iscoroutine(res):
                await res
