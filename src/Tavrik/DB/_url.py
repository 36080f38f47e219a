"""``Tavrik.DB.connect(url)``: a connector made from a database URL.

    scheme://user:password@host:port/database?option=value&option=value

The scheme names the connector (``_SCHEMES``, the one table of them); the
other parts and the query string's options become the connector's keyword
arguments, the options converted from text to each one's type.  Every part
is percent-decoded.  No text this module makes (an error, the log line, a
repr) holds the password: it shows the URL through ``_redacted``.

The connectors are imported when one is made: ``Tavrik.DB`` imports this
module, and the extension modules under it import ``Tavrik.DB`` first.
"""
from __future__ import annotations

import asyncio
import importlib
import inspect
import logging
import re
import types
import typing
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union
from urllib.parse import unquote

if TYPE_CHECKING:
    from Tavrik.DB.Connector import BaseConnector

__all__ = ["connect"]

_logger = logging.getLogger("Tavrik.DB")

# An option's conversion from its text in the URL.
_Convert = Callable[[str], Any]
_Loop = Optional[asyncio.AbstractEventLoop]


# ------------------------------------------------------------ option types

def _to_str(text: str) -> str:
    return text


def _to_bool(text: str) -> bool:
    word = text.strip().lower()
    if word in ("true", "1", "yes"):
        return True
    if word in ("false", "0", "no"):
        return False
    raise ValueError("expected true/false/1/0/yes/no")


def _to_int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError("expected an integer") from None


def _to_int_or_none(text: str) -> Optional[int]:
    # psycopg's prepare_threshold=None turns prepared statements off (for a
    # transaction pooler).
    return None if text.strip().lower() in ("", "none", "null") else _to_int(text)


def _to_float(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError("expected a number") from None


def _to_number(text: str) -> Union[int, float]:
    # An integer default says "a number like this": a timeout of 60 takes 2.5.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise ValueError("expected a number") from None


def _to_bool_or_int(text: str) -> Union[bool, int]:
    try:
        return _to_bool(text)
    except ValueError:
        pass
    try:
        return int(text)
    except ValueError:
        raise ValueError("expected true/false/1/0/yes/no or an integer") from None


_BY_TYPE: Dict[Any, _Convert] = {bool: _to_bool, int: _to_int, float: _to_float, str: _to_str}
_BY_NAME: Dict[str, _Convert] = {t.__name__: c for t, c in _BY_TYPE.items()}
_UNIONS = (typing.Union, getattr(types, "UnionType", typing.Union))


def _annotated(annotation: Any) -> Optional[_Convert]:
    """The conversion to an annotation's type: bool, int, float or str, also
    when optional (Optional[int], "int | None")."""
    if isinstance(annotation, str):
        name = annotation.replace(" ", "")
        if name.startswith("Optional[") and name.endswith("]"):
            name = name[len("Optional["):-1]
        name = name[:-len("|None")] if name.endswith("|None") else name
        name = name[len("None|"):] if name.startswith("None|") else name
        return _BY_NAME.get(name)
    if typing.get_origin(annotation) in _UNIONS:
        kinds = [a for a in typing.get_args(annotation) if a is not type(None)]
        return _BY_TYPE.get(kinds[0]) if len(kinds) == 1 else None
    return _BY_TYPE.get(annotation)


def _signature_types(functions: Sequence[Callable[..., Any]]) -> Dict[str, _Convert]:
    """Each named parameter's conversion, from its annotation, else from the
    type of its default; the first function naming a parameter decides."""
    found: Dict[str, _Convert] = {}
    for fn in functions:
        try:
            params = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            continue  # no signature inspect can read: its options stay text
        for p in params:
            if p.name in found or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                continue
            convert = _annotated(p.annotation) if p.annotation is not p.empty else None
            if convert is None and p.default is not p.empty:
                kind = type(p.default)  # exact: a default of True is a bool, not an int
                convert = _to_number if kind is int else _BY_TYPE.get(kind)
            if convert is not None:
                found[p.name] = convert
    return found


# ------------------------------------------------------------ the URL

# Option names whose values are secret as well as the URL's password.
_SECRETS = frozenset(("password", "passwd"))
_SCHEME_TEXT = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*\Z")
_QUERY_FIELD = re.compile(r"([?&])([^&=]*)=([^&]*)")


def _redacted(url: str) -> str:
    """The URL as errors and logs show it: the password replaced by ***.

    It does not trust a parse: a password holding an unencoded "/" or "?"
    would end the host part early, so everything between the user name and
    the URL's last "@" is hidden, and so is each secret option's value."""
    head, sep, rest = url.partition("://")
    if not sep:
        head, rest = "", url
    else:
        head += sep
    at = rest.rfind("@")
    colon = rest.find(":", 0, at) if at > 0 else -1
    if colon >= 0:
        rest = rest[:colon + 1] + "***" + rest[at:]

    def hide(m: "re.Match[str]") -> str:
        if unquote(m.group(2)).lower() in _SECRETS:
            return "%s%s=***" % (m.group(1), m.group(2))
        return m.group(0)

    return head + _QUERY_FIELD.sub(hide, rest)


class _Url:
    """A database URL in parts: the user, the password and the options
    percent-decoded, the path as written (the scheme's parts read its "/" and
    "@" before decoding it).  Its repr hides the password."""

    __slots__ = ("text", "scheme", "user", "password", "authority", "netloc", "path", "query")

    def __init__(self, text: str) -> None:
        self.text = text
        scheme, sep, rest = text.partition("://")
        if not sep or not _SCHEME_TEXT.match(scheme):
            raise ValueError("url: expected scheme://..., got %s" % _redacted(text))
        self.scheme = scheme.lower()
        # The host part ends at the first "/" or "?": a user name or password
        # holding one must percent-encode it.
        end = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
        self.netloc = rest[:end]
        userinfo, at, self.authority = self.netloc.rpartition("@")
        user, colon, password = userinfo.partition(":")
        self.user: Optional[str] = unquote(user) if at else None
        self.password: Optional[str] = unquote(password) if colon else None
        self.path, _, query = rest[end:].partition("?")  # still encoded: "/" and "@" are read in it
        self.query = self._options(query)

    def _options(self, query: str) -> List[Tuple[str, str]]:
        out: List[Tuple[str, str]] = []
        for field in query.split("&") if query else ():
            name, eq, value = field.partition("=")
            name = unquote(name)
            if not name or not eq:
                raise self.error("a query option is written name=value")
            out.append((name, unquote(value)))
        return out

    # Every error shows the URL redacted and never a piece of it alone: in a
    # URL whose password holds an unencoded "/" or "?", a host, a port or an
    # option's value may be a piece of that password.
    def error(self, text: str) -> ValueError:
        return ValueError("url: %s: %s" % (text, self))

    def __str__(self) -> str:
        return _redacted(self.text)

    def __repr__(self) -> str:
        return "<database URL %s>" % _redacted(self.text)


def _file_parts(url: _Url) -> Dict[str, str]:
    """A file database's URL: no host; the path after the third "/" is the
    file's, so sqlite:////abs.db names /abs.db, and sqlite:// the empty path."""
    if url.netloc:
        raise url.error("a %s URL has no host (sqlite:///relative.db, sqlite:////absolute.db)" % url.scheme)
    return {"path": unquote(url.path[1:])}


def _server_parts(database: str) -> Callable[[_Url], Dict[str, str]]:
    """A database server's URL as the options host, port, user, password and
    `database` (the name the driver gives the database); a comma-separated
    host list becomes the option hosts."""
    def parts(url: _Url) -> Dict[str, str]:
        out: Dict[str, str] = {}
        if "@" in url.path:
            raise url.error("an \"@\" after the host: a user name or password holding \"/\" or \"?\" "
                            "must be percent-encoded (%2F, %3F), and so must an \"@\" in the database name")
        hostport = url.authority
        host, port = hostport, ""
        if "," in hostport:
            out["hosts"], host = unquote(hostport), ""
        elif hostport.startswith("["):
            host, bracket, after = hostport[1:].partition("]")
            if not bracket or after[:1] not in ("", ":"):
                raise url.error("an IPv6 host is written [address]:port")
            port = after[1:]
        elif ":" in hostport:
            host, _, port = hostport.rpartition(":")
        if host:
            out["host"] = unquote(host)
        if port:
            if not (port.isascii() and port.isdigit()):
                raise url.error("the port is not a number (a user name or password holding \"/\" or \"?\" "
                                "must be percent-encoded)")
            out["port"] = port
        if url.user:
            out["user"] = url.user
        if url.password is not None:
            out["password"] = url.password
        name = url.path[1:]
        if "/" in name:
            raise url.error("the database name holds a \"/\": write it %2F")
        if name:
            out[database] = unquote(name)
        return out

    return parts


# ------------------------------------------------------------ the connectors

def _running_loop(url: _Url) -> asyncio.AbstractEventLoop:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        raise RuntimeError("connect(%s): an asynchronous connector is bound to the running event loop: "
                           "call connect() from a coroutine, or pass loop=" % url) from None


def _sqlite3(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import Sqlite3Connector
    return Sqlite3Connector(**options)


def _aiosqlite(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import AioSqliteConnector
    return AioSqliteConnector(loop, **options)


def _aiomysql(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import AioMysqlConnector
    return AioMysqlConnector(loop, **options)


def _pymysql(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import MysqlConnector
    return MysqlConnector(**options)


def _psycopg(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import PsycopgConnector
    return PsycopgConnector(**options)


def _asyncpg(loop: _Loop, options: Dict[str, Any]) -> BaseConnector:
    from Tavrik.DB.Connector import AsyncpgConnector
    return AsyncpgConnector(loop, **options)


def _sqlite3_typed() -> Sequence[Callable[..., Any]]:
    from Tavrik.DB.Connector import Sqlite3Connector
    return (Sqlite3Connector,)


def _aiosqlite_typed() -> Sequence[Callable[..., Any]]:
    from Tavrik.DB.Connector import AioSqliteConnector
    return (AioSqliteConnector.init_sqlite,)


def _aiomysql_typed() -> Sequence[Callable[..., Any]]:
    # Imported by name: an import statement here would lead the type checker
    # of every program importing Tavrik.DB to the untyped driver.
    aiomysql = importlib.import_module("aiomysql")
    return (aiomysql.create_pool, aiomysql.connect)


def _sync_pool() -> Any:
    # The connector module first: it loads the pool's module as it loads.
    importlib.import_module("Tavrik.DB.Connector")
    return importlib.import_module("Tavrik.DB._sync_connectors").SyncPool


def _pymysql_typed() -> Sequence[Callable[..., Any]]:
    # By name, as aiomysql above: the pool's options, then the driver's.
    pool = _sync_pool()
    return (pool.__init__, importlib.import_module("pymysql").connections.Connection.__init__)


def _psycopg_typed() -> Sequence[Callable[..., Any]]:
    # psycopg.connect takes its options as **kwargs: only the pool's are
    # typed by a signature; the driver's are in _PSYCOPG_TYPES.
    return (_sync_pool().__init__,)


_PSYCOPG_TYPES: Dict[str, _Convert] = {
    "port": int, "connect_timeout": int, "prepare_threshold": _to_int_or_none,
}


def _asyncpg_typed() -> Sequence[Callable[..., Any]]:
    asyncpg = importlib.import_module("asyncpg")
    return (asyncpg.create_pool, asyncpg.connect)


# asyncpg's options that its signatures leave untyped (a default of None).
_ASYNCPG_TYPES: Dict[str, _Convert] = {
    "port": int, "timeout": _to_float, "command_timeout": _to_float, "statement_cache_size": int,
    "max_queries": int, "max_inactive_connection_lifetime": _to_float,
}


# The connector's own options (it hands the rest to aiomysql), and the
# driver's that its signature leaves untyped (a default of None).
_AIOMYSQL_TYPES: Dict[str, _Convert] = {
    "hosts": _to_str, "spread": _to_bool, "causalReads": _to_bool_or_int,
    "checkInterval": _to_float, "failoverTimeout": _to_float, "connect_timeout": _to_float,
}


_PYMYSQL_TYPES: Dict[str, _Convert] = {
    "hosts": _to_str, "causalReads": _to_bool_or_int, "failoverTimeout": _to_float, "connect_timeout": _to_float,
}


class _Scheme(NamedTuple):
    parts: Callable[[_Url], Dict[str, str]]  # the URL's parts as options (text)
    build: Callable[[_Loop, Dict[str, Any]], BaseConnector]
    typed: Callable[[], Sequence[Callable[..., Any]]]  # whose parameters type the options
    types: Mapping[str, _Convert]  # option types no signature gives (they come first)
    asynchronous: bool  # bound to an event loop


# Every scheme connect() knows.  None: recognised, its connector not built
# yet (connect() says so); a new connector replaces its None.
_SCHEMES: Dict[str, Optional[_Scheme]] = {
    "sqlite": _Scheme(_file_parts, _sqlite3, _sqlite3_typed, {}, False),
    "sqlite+aiosqlite": _Scheme(_file_parts, _aiosqlite, _aiosqlite_typed, {}, True),
    "mysql+aiomysql": _Scheme(_server_parts("db"), _aiomysql, _aiomysql_typed, _AIOMYSQL_TYPES, True),
    "mysql": _Scheme(_server_parts("db"), _pymysql, _pymysql_typed, _PYMYSQL_TYPES, False),
    "mysql+pymysql": _Scheme(_server_parts("db"), _pymysql, _pymysql_typed, _PYMYSQL_TYPES, False),
    "postgresql": _Scheme(_server_parts("dbname"), _psycopg, _psycopg_typed, _PSYCOPG_TYPES, False),
    "postgresql+psycopg": _Scheme(_server_parts("dbname"), _psycopg, _psycopg_typed, _PSYCOPG_TYPES, False),
    "postgresql+asyncpg": _Scheme(_server_parts("database"), _asyncpg, _asyncpg_typed, _ASYNCPG_TYPES, True),
}


def _scheme_of(url: _Url) -> _Scheme:
    ready = ", ".join(name for name, s in _SCHEMES.items() if s is not None)
    if url.scheme not in _SCHEMES:
        planned = ", ".join(name for name, s in _SCHEMES.items() if s is None)
        raise url.error("unknown scheme %r; known schemes: %s%s" % (
            url.scheme, ready, " (and, not available in this version: %s)" % planned if planned else ""))
    scheme = _SCHEMES[url.scheme]
    if scheme is None:
        raise url.error("the scheme %r is recognised, but its connector is not available in this version "
                        "(available: %s)" % (url.scheme, ready))
    return scheme


def _typed_options(url: _Url, scheme: _Scheme) -> Dict[str, Any]:
    text = scheme.parts(url)
    for name, value in url.query:
        if name in text:
            raise url.error("the option %r is given twice" % name)
        text[name] = value
    if "loop" in text:
        raise url.error("the event loop cannot be given in the URL: pass loop= to connect()")
    convert = dict(_signature_types(scheme.typed()))
    convert.update(scheme.types)
    out: Dict[str, Any] = {}
    for name, value in text.items():
        try:
            out[name] = convert.get(name, _to_str)(value)
        except ValueError as e:
            raise url.error("the option %r: %s" % (name, e)) from None
    return out


def connect(url: str, **options: Any) -> BaseConnector:
    """
        由数据库URL创建连接器 (不安装为DB句柄: 之后调用 DB.create(connector))。

        sqlite:///relative.db, sqlite:////absolute/path.db   Sqlite3Connector(path)
            (sqlite:// 为空路径, sqlite:///:memory: 为内存数据库, 与 SQLite 相同)
        sqlite+aiosqlite:///app.db                           AioSqliteConnector(loop, path=...)
        mysql+aiomysql://user:password@host:3306/db          AioMysqlConnector(loop, host=, port=, user=, password=, db=)
            (host1:3306,host2:3306 给出集群的 hosts)
        mysql://user:password@host:3306/db?maxsize=4        MysqlConnector(host=, port=, user=, password=, db=, maxsize=)
            (mysql+pymysql:// 相同)
        postgresql://user:password@host:5432/db?maxsize=4    PsycopgConnector(host=, port=, user=, password=, dbname=, maxsize=)
            (postgresql+psycopg:// 相同)
        postgresql+asyncpg://user:password@host:5432/db      AsyncpgConnector(loop, host=, port=, user=, password=, database=)

        URL的各部分都经过百分号解码 (密码中的 "/", "?", "@" 写作 %2F, %3F, %40)。
        查询字符串给出连接器 (及其连接池) 的关键字参数, 例如 ?showLog=false 或 ?minsize=1&maxsize=5:
        按参数注解或默认值的类型从文本转换 (bool 接受 true/false/1/0/yes/no), 其余为 str;
        同一参数给出两次是错误; 关键字参数 options 优先于URL中的同名参数。
        异步连接器绑定到正在运行的事件循环 (在协程中调用, 或给出 loop=)。
        错误信息与日志中的URL, 密码都替换为 ***。
    """
    if not isinstance(url, str):
        raise TypeError("url: expected str, got %s" % type(url).__name__)
    parsed = _Url(url)
    scheme = _scheme_of(parsed)
    kwargs = _typed_options(parsed, scheme)
    loop = None
    if scheme.asynchronous:
        loop = options.pop("loop", None) or _running_loop(parsed)
    kwargs.update(options)
    connector = scheme.build(loop, kwargs)
    _logger.info("连接数据库: %s (%s)", parsed, type(connector).__name__)
    return connector
