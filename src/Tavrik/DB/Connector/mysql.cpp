// The synchronous pooled connectors: MysqlConnector (MySQL/MariaDB through
// pymysql) and PsycopgConnector (PostgreSQL through psycopg 3), over one
// thread-safe pool.  The pool and the transaction blocks are Python
// (Tavrik/DB/_sync_connectors.py, the connector's `_pool`, with each
// database's driver part): the drivers' own per-statement work dwarfs the
// pool's few calls.  Here: the arguments, the statement text in the
// driver's form (the connector's dialect), the hand-over to an executor.
#include "internal.hpp"

namespace tavrik {
namespace conn {

namespace {

PyObject* pool_of(PyObject* self) {
    PyObject* p = base_of(self)->_pool;
    if (!p || p == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "%s 尚未初始化 (没有连接池)", _PyType_Name(Py_TYPE(self)));
        throw_error();
    }
    return p;
}

const Dialect& dialect_of_pooled(PyObject* self) { return dialect_by_id(base_of(self)->dialect); }

void set_pool(PyObject* self, PyObject* options, PyObject* pool) {
    // The settings without the password: `_config` may be shown.
    Ref config = call(G.sync_public_config, options);
    set_field(base_of(self)->_config, config.get());
    set_field(base_of(self)->_pool, pool);
    base_of(self)->isAsync = 0;
    base_of(self)->isReady = 1;
}

int mysql_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_int([&]() -> int {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs) raise_arity("__init__", "exactly", 0, nargs);
        Ref options = new_ref(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
        check_kw_strings(options.get(), "__init__");
        Ref shown = new_ref(PyDict_Copy(options.get()));
        Ref pool = call(G.sync_mysql_pool, options.get());
        set_pool(self, shown.get(), pool.get());
        return 0;
    });
}

// PsycopgConnector(conninfo=None, **options): psycopg is imported here, not
// when the module loads, so the package works without it.
int psycopg_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard_int([&]() -> int {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > 1) raise_arity("__init__", "at most", 1, nargs);
        Ref options = new_ref(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
        check_kw_strings(options.get(), "__init__");
        Ref name = intern("conninfo");
        Ref conninfo = nargs ? borrow(PyTuple_GET_ITEM(args, 0)) : Ref();
        if (PyObject* kw = dict_get(options.get(), name.get())) {
            if (conninfo) {
                PyErr_SetString(PyExc_TypeError, "__init__() got multiple values for argument 'conninfo'");
                throw_error();
            }
            conninfo = borrow(kw);
            Require(PyDict_DelItem(options.get(), name.get()));
        }
        // A conninfo may hold the password: it is never shown.
        Ref shown = new_ref(PyDict_Copy(options.get()));
        Ref make = import_attr("Tavrik.DB._psycopg", "psycopg_pool");
        Ref pool = call(make.get(), conninfo ? conninfo.get() : Py_None, options.get());
        set_pool(self, shown.get(), pool.get());
        return 0;
    });
}

PyObject* psycopg_new(PyTypeObject* tp, PyObject* a, PyObject* k) {
    PyObject* self = connector_new(tp, a, k);
    if (self) base_of(self)->dialect = D_POSTGRESQL;
    return self;
}

// The core: the driver always gets parameters (an empty tuple for none),
// because it formats the text with `%` whenever it has some; `%` inside
// quoted names and literals reaches it doubled.  A failed statement comes
// back as NULL with the error set, not unwound (see the SQLite core).
PyObject* run_impl(PyObject* self, PyObject* text, PyObject* params, int kind, int batch) {
    PyObject* pool = pool_of(self);
    Ref sql = batch == 2 ? driver_texts(text, dialect_of_pooled(self)) : driver_text(text, dialect_of_pooled(self));
    Ref k = new_ref(PyLong_FromLong(kind));
    Ref mode = new_ref(PyLong_FromLong(batch));
    PyObject* a[6] = {pool, sql.get(), params == Py_None ? G.t_empty_tuple.get() : params, k.get(), mode.get()};
    if (!observing()) return PyObject_VectorcallMethod(G.s_run, a, 5, nullptr);
    // Observed: the pool also tells on which connection it ran (a cluster's
    // node for the span).
    Ref seen = new_ref(PyList_New(0));
    a[5] = seen.get();
    return observe_sync(
        self, text, false, params, batch, [&] { return PyObject_VectorcallMethod(G.s_run, a, 6, nullptr); },
        seen.get());
}

const char* const kProcessNames[] = {"executor", "con"};
const Params kProcess{"process", kProcessNames, 2, 1};

PyObject* mysql_process(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        parse_tuple(kProcess, args, kwargs, a);
        check_arg(a[0], G.vantrel->ModelExecutorType, "executor");
        return hand_over(self, a[0], dialect_of_pooled(self), run_impl);
    });
}

const char* const kExecNames[] = {"sql", "con", "dictCur", "args"};
const Params kExec{"execute", kExecNames, 4, 1};

PyObject* mysql_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[4];
        parse_fast(kExec, args, nargs, kwnames, a);
        check_str_arg(a[0], "sql");
        PyObject* params = a[3] ? a[3] : G.t_empty_tuple.get();
        check_tuple_arg(params, "args");
        // MySQL: the text is the driver's, as AioMysqlConnector.execute takes
        // it (formatted with `%` unless `args` is None).  PostgreSQL: "%s"
        // placeholders, spelled for the driver as the executors' are.
        PyObject* pool = pool_of(self);
        PyObject* dictCur = a[2] && truthy(a[2]) ? Py_True : Py_False;
        const Dialect& d = dialect_of_pooled(self);
        Ref sql = d.id == D_MYSQL ? borrow(a[0]) : driver_text(a[0], d);
        PyObject* con = a[1] ? a[1] : Py_None;
        if (!observing()) return call_method(pool, G.s_execute, sql.get(), params, dictCur, con).relinquish();
        Ref seen = new_ref(PyList_New(0));
        return observe_sync(
            self, a[0], true, params, 0,
            [&] { return call_method(pool, G.s_execute, sql.get(), params, dictCur, con, seen.get()).relinquish(); },
            seen.get());
    });
}

PyObject* mysql_getCon(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { return call_method(pool_of(self), G.s_getCon).relinquish(); });
}

PyObject* mysql_releaseCon(PyObject* self, PyObject* con) {
    return guard([&]() -> PyObject* { return call_method(pool_of(self), G.s_releaseCon, con).relinquish(); });
}

Ref tables_impl(PyObject* self) { return call_method(pool_of(self), G.s_tables); }

PyObject* mysql_getTableNameList(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { return tables_impl(self).relinquish(); });
}

PyObject* mysql_GenerateTable(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        PyObject* fn = dict_get(PyModule_GetDict(G.module), intern("generate_table").get());
        if (!fn) {
            PyErr_SetString(PyExc_NameError, "name 'generate_table' is not defined");
            throw_error();
        }
        call(fn, self);
        Py_RETURN_NONE;
    });
}

PyObject* mysql_transaction(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { return call_method(pool_of(self), G.s_transaction).relinquish(); });
}

// runTransaction(fn, *args, retries=3, **kwargs): the retry loop is the pool's.
PyObject* mysql_runTransaction(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        Ref fn = new_ref(PyObject_GetAttr(pool_of(self), G.s_runTransaction));
        return Require(PyObject_Call(fn.get(), args, kwargs));
    });
}

// Outside a block every statement is committed already; inside one the
// block decides, so both refuse there.
PyObject* refuse_in_block(PyObject* self, const char* what) {
    return guard([&]() -> PyObject* {
        Ref w = new_ref(PyUnicode_FromString(what));
        call_method(pool_of(self), G.s_refuseInBlock, w.get());
        Py_RETURN_NONE;
    });
}

PyObject* mysql_commit(PyObject* self, PyObject*) { return refuse_in_block(self, "commit"); }
PyObject* mysql_rollback(PyObject* self, PyObject*) { return refuse_in_block(self, "rollback"); }

PyObject* mysql_close(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        PyObject* p = base_of(self)->_pool;
        if (!p || p == Py_None) Py_RETURN_NONE;
        return call_method(p, G.s_close).relinquish();
    });
}

PyObject* mysql_config_get(PyObject* self, void*) { return or_none(base_of(self)->_config); }

PyGetSetDef mysql_getset[] = {
    {"config", mysql_config_get, nullptr, "构造时给出的参数 (不含密码)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef mysql_methods[] = {
    {"getCon", mysql_getCon, METH_NOARGS,
     "getCon($self, /)\n--\n\n"
     "获取链接: 事务块内得到块的链接; 否则从连接池取出一个链接 (用完交给releaseCon)"},
    {"releaseCon", mysql_releaseCon, METH_O,
     "releaseCon($self, con, /)\n--\n\n"
     "提交getCon()给出的链接并还给连接池 (事务块的链接由块提交)"},
    {"execute", (PyCFunction)(void (*)(void))mysql_execute, METH_FASTCALL | METH_KEYWORDS,
     "execute($self, /, sql, con=None, dictCur=False, args=())\n--\n\n"
     "执行语句并读取全部行: 在给定的con上 (不提交), 在本线程的事务块中, 或在一个池链接上并提交; "
     "dictCur为真时返回字典行的列表, 否则返回元组行"},
    {"process", (PyCFunction)(void (*)(void))mysql_process, METH_VARARGS | METH_KEYWORDS,
     "process($self, /, executor, con=None)\n--\n\n"
     "执行执行器的语句: 在本线程的事务块中, 或在一个池链接上并提交; 语句失败时回滚后抛出错误"},
    {"getTableNameList", mysql_getTableNameList, METH_NOARGS,
     "getTableNameList($self, /)\n--\n\n"
     "当前数据库中所有表的名称列表"},
    {"GenerateTable", mysql_GenerateTable, METH_NOARGS,
     "GenerateTable($self, /)\n--\n\n"
     "为所有已声明的模型创建尚不存在的表并提交"},
    {"autoFiledAnnounce", mysql_autoFiledAnnounce, METH_O,
     "autoFiledAnnounce($self, prop, /)\n--\n\n"
     "自增列的声明: 类型及其参数加 AUTO_INCREMENT"},
    {"transaction", mysql_transaction, METH_NOARGS,
     "transaction($self, /)\n--\n\n"
     "事务块 (with connector.transaction() as con: ...): 本线程持有一个池链接直到块结束, 块内本线程的语句都在它的"
     "同一事务中, 正常结束时提交 (提交失败在此抛出), 异常时回滚; 可以嵌套 (内层块为保存点)。事务冲突 "
     "(死锁或集群认证失败) "
     "抛出Tavrik.Error.ClusterError.TransactionConflict, 链接失联抛出NodeLost"},
    {"runTransaction", (PyCFunction)(void (*)(void))mysql_runTransaction, METH_VARARGS | METH_KEYWORDS,
     "runTransaction($self, fn, /, *args, retries=3, **kwargs)\n--\n\n"
     "connector.runTransaction(fn, *args, retries=3, **kwargs): 在transaction()中执行 fn(con, *args, **kwargs) "
     "并返回其结果; 事务冲突 (死锁, 串行化失败, 集群认证失败) 或提交前链接失联时在新的事务中重新执行, "
     "最多再执行retries次; 已在事务块中时只执行一次 (由外层块决定)"},
    {"commit", mysql_commit, METH_NOARGS,
     "commit($self, /)\n--\n\n"
     "块外每条语句已提交, 什么也不做; 事务块内拒绝 (RuntimeError)"},
    {"rollback", mysql_rollback, METH_NOARGS,
     "rollback($self, /)\n--\n\n"
     "块外每条语句已提交, 什么也不做; 事务块内拒绝 (RuntimeError)"},
    {"close", mysql_close, METH_NOARGS,
     "close($self, /)\n--\n\n"
     "关闭连接池的空闲链接 (使用中的链接在归还时关闭); 之后的语句抛出RuntimeError; fork出的子进程只关闭自己的链接"},
    {nullptr, nullptr, 0, nullptr},
};

// PsycopgConnector's methods: MysqlConnector's, with these differences.
PyMethodDef psycopg_methods[sizeof(mysql_methods) / sizeof(mysql_methods[0])];

const PyMethodDef kPsycopgOwn[] = {
    {"execute", (PyCFunction)(void (*)(void))mysql_execute, METH_FASTCALL | METH_KEYWORDS,
     "execute($self, /, sql, con=None, dictCur=False, args=())\n--\n\n"
     "执行语句并读取全部行 (占位符写作%s): 在给定的con上 (不提交), 在本线程的事务块中, 或在一个池链接上并提交; "
     "dictCur为真时返回字典行的列表, 否则返回元组行"},
    {"autoFiledAnnounce", pg_autoFiledAnnounce, METH_O,
     "autoFiledAnnounce($self, prop, /)\n--\n\n"
     "自增列的声明: \"BIGINT GENERATED BY DEFAULT AS IDENTITY\""},
    {"transaction", mysql_transaction, METH_NOARGS,
     "transaction($self, /)\n--\n\n"
     "事务块 (with connector.transaction() as con: ...): 本线程持有一个池链接直到块结束, 块内本线程的语句都在它的"
     "同一事务中, 正常结束时提交 (提交失败在此抛出), 异常时回滚; 可以嵌套 (内层块为保存点)。块内一条语句失败 "
     "(调用者捕获了它) 只撤销这条语句, 块照常可用"},
};

void fill_psycopg_methods() {
    const size_t n = sizeof(mysql_methods) / sizeof(mysql_methods[0]);
    for (size_t i = 0; i < n; i++) {
        psycopg_methods[i] = mysql_methods[i];
        for (const PyMethodDef& own : kPsycopgOwn)
            if (mysql_methods[i].ml_name && std::strcmp(mysql_methods[i].ml_name, own.ml_name) == 0)
                psycopg_methods[i] = own;
    }
}

}  // namespace

// Whether the connector's database returns the new keys of a batch insert:
// the dialect says how and from which version; the version is the linked
// SQLite library's (read once: it cannot change), or the MySQL server's as
// the connector's first connection reported it (2: not known yet).
int batch_keys_capi(PyObject* c) {
    PyObject* r = guard([&]() -> PyObject* {
        const Dialect& d = connector_dialect(&BaseConnectorType, c);
        if (d.batch_keys == BatchKeys::None) return PyBool_FromLong(0);
        if (d.returning_since == 0) return PyBool_FromLong(1);
        Ref version;
        if (d.id == D_SQLITE) {
            static int sqlite_keys = -1;
            if (sqlite_keys < 0) {
                Ref v = import_attr("sqlite3", "sqlite_version");
                const char* t = PyUnicode_AsUTF8(v.get());
                if (!t) throw_error();
                sqlite_keys = batch_returns_keys(d, t) ? 1 : 0;
            }
            return PyBool_FromLong(sqlite_keys);
        }
        if (PyObject_TypeCheck(c, &MysqlConnectorType))
            version = call_method(pool_of(c), G.s_serverVersion);
        else if (PyObject_TypeCheck(c, &AioMysqlConnectorType))
            version = call(G.my_server_version, c);
        if (!version || version.get() == Py_None) return PyLong_FromLong(2);
        if (!PyUnicode_Check(version.get())) return PyBool_FromLong(0);
        const char* t = PyUnicode_AsUTF8(version.get());
        if (!t) throw_error();
        return PyBool_FromLong(batch_returns_keys(d, t));
    });
    if (!r) return -1;
    const int out = (int)PyLong_AsLong(r);
    Py_DECREF(r);
    return out;
}

PyObject* mysql_run_capi(PyObject* self, PyObject* sql, PyObject* params, int kind, int batch) {
    return guard([&]() -> PyObject* { return run_impl(self, sql, params, kind, batch); });
}

PyObject* mysql_process_capi(PyObject* self, PyObject* executor, PyObject*) {
    return guard([&]() -> PyObject* {
        check_arg(executor, G.vantrel->ModelExecutorType, "executor");
        return hand_over(self, executor, dialect_of_pooled(self), run_impl);
    });
}

int mysql_transaction_begin(PyObject* self) {
    return guard_int([&]() -> int {
        call_method(pool_of(self), G.s_begin);
        return 0;
    });
}

int mysql_transaction_end(PyObject* self, int ok) {
    return guard_int([&]() -> int {
        call_method(pool_of(self), G.s_end, ok ? Py_True : Py_False);
        return 0;
    });
}

PyTypeObject MysqlConnectorType =
    with_slots(gc_type<BaseRefs>("Tavrik.DB.Connector.MysqlConnector", sizeof(BaseConnectorObject), Py_TPFLAGS_BASETYPE,
                                 &BaseConnectorType),
               {"MysqlConnector(**connectOptions)\n--\n\n"
                "MySQL同步连接器 (pymysql连接池, 可在线程之间共享)。\n\n"
                "connectOptions: pymysql.connect的参数 (host, port, user, password, db/database, charset, ...) "
                "以及连接池的参数 minsize=1 (构造时打开), maxsize=10, pool_recycle=-1 (空闲超过此秒数的链接关闭), "
                "showLog=False (语句文本记录在 \"Tavrik.DB\" 记录器的DEBUG级); hosts=[\"host:port\", ...] "
                "给出集群的节点 (链接打开在已同步且就绪的节点上, failoverTimeout秒内依次尝试其余节点), "
                "causalReads同AioMysqlConnector。\n"
                "块外每条语句从池中取一个链接, 执行, 读取全部行, 提交并归还; 事务块 (transaction()) 内本线程的语句"
                "都在块的链接上。fork出的子进程打开自己的链接, 从不使用或关闭父进程的链接。",
                mysql_methods, mysql_getset, mysql_tp_init, nullptr});

PyTypeObject PsycopgConnectorType =
    with_slots(gc_type<BaseRefs>("Tavrik.DB.Connector.PsycopgConnector", sizeof(BaseConnectorObject),
                                 Py_TPFLAGS_BASETYPE, &BaseConnectorType),
               {"PsycopgConnector(conninfo=None, **options)\n--\n\n"
                "PostgreSQL同步连接器 (psycopg 3连接池, 可在线程之间共享; pip install tavrik[postgresql])。\n\n"
                "conninfo: psycopg的连接串 (\"postgresql://user:password@host:5432/db\" 或 \"host=... dbname=...\"); "
                "options: psycopg.connect的参数 (host, port, user, password, dbname/database, prepare_threshold, ...) "
                "以及连接池的参数 minsize=1 (构造时打开), maxsize=10, pool_recycle=-1, showLog=False。"
                "事务池 (pgbouncer等) 之后请给出 prepare_threshold=None。\n"
                "块外每条语句从池中取一个链接, 执行, 读取全部行, 提交并归还; 事务块 (transaction()) 内本线程的语句"
                "都在块的链接上。fork出的子进程打开自己的链接, 从不使用或关闭父进程的链接。",
                psycopg_methods, mysql_getset, psycopg_tp_init, psycopg_new});

void init_mysql_type(PyObject* m) {
    add_type(m, &MysqlConnectorType);
    fill_psycopg_methods();
    add_type(m, &PsycopgConnectorType);
}

}  // namespace conn
}  // namespace tavrik
