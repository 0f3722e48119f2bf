#include "server/work/remote_sql.h"

#include <chrono>

#include <algorithm>

#include "platform/text.h"
#include "server/store/sql_compat.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

constexpr int32_t code_query = 0x10001;
constexpr int32_t code_execute = 0x10002;
constexpr int32_t code_chunk = 0x10004;
constexpr int32_t code_last_chunk = 0x10005;
constexpr int32_t code_done = 0x10006;
constexpr int32_t code_list = 0x10007;
constexpr int32_t code_recordset = 0x10008;
constexpr int32_t code_placement = 0x10009;
constexpr int32_t code_batch = 0x1000D;
constexpr int32_t code_update = 0x1000E;
constexpr int32_t code_prepared_query = 0x1000F;
constexpr int32_t code_failure = 0x1FFFF;

// Limits on what a request may carry; a request over them closes the connection.
constexpr size_t max_code = 64;  // scope and division
constexpr size_t max_sql = RemoteSql::max_request_frame;
constexpr size_t max_value = 16u << 20;  // one bound text or blob
constexpr size_t max_request_bytes = 64u << 20;
constexpr int32_t max_texts = 100'000;     // list texts, batch statements, parameter rows
constexpr int64_t max_values = 1'000'000;  // bound values in one request

// Limits on a result: a chunk frame must fit the client's buffer.
constexpr size_t chunk_soft = 256u << 10;
constexpr size_t chunk_hard = RemoteSql::max_request_frame - 4;  // after the code
constexpr size_t max_result_bytes = 256u << 20;

class SqlFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The client stopped taking the reply.
struct PeerGone {};

// A reply the session's budget has no room for.
constexpr char over_budget[] = "the session holds too much unread; read the results it has";

// Reads fields while counting what the whole request has carried; what it keeps is held
// against the connection's budgets (its session's among them) until the request is done.
struct Budget {
    FrameReader& in;
    Charge& held;
    size_t left = max_request_bytes;
    std::string string(size_t max) {
        std::string s = in.string(std::min(max, left), &held);
        left -= s.size();
        return s;
    }
    void hold(size_t n) {
        if (!held.take(n)) throw WireError("over the buffered-bytes limit");
    }
};

struct Param {
    Value value;
    bool output = false;
};
using ParamRow = std::vector<Param>;

struct Body {
    std::string sql;
    std::vector<ParamRow> rows;
};

Body read_body(Budget& b, int64_t& values) {
    Body body;
    body.sql = b.string(max_sql);
    int32_t row_count = b.in.int32();
    int16_t params = b.in.int16();
    if (row_count < 0 || row_count > max_texts || params < 0) throw WireError("bad parameter rows");
    values += int64_t{row_count} * (params + 1);
    if (values > max_values) throw WireError("too many bound values");
    b.hold(static_cast<size_t>(row_count) *
           (sizeof(ParamRow) + static_cast<size_t>(params) * sizeof(Param)));
    body.rows.resize(static_cast<size_t>(row_count));
    for (auto& row : body.rows) {
        row.resize(static_cast<size_t>(params));
        for (auto& p : row) {
            switch (b.in.byte()) {
                case 0:
                    break;
                case 1:
                    p.value = int64_t{b.in.int32()};
                    break;
                case 2:
                    p.value = b.string(max_value);
                    break;
                case 3:
                    p.value = Blob{b.string(max_value)};
                    break;
                case 4:
                    b.in.int32();  // the client's buffer size; the value is sent whole
                    p.output = true;
                    break;
                case 5: {
                    uint8_t raw[8];
                    b.in.bytes(raw, 8);
                    uint64_t v = 0;
                    for (int i = 7; i >= 0; --i) v = (v << 8) | raw[i];
                    p.value = static_cast<int64_t>(v);
                    break;
                }
                default:
                    throw WireError("unknown bind kind");
            }
        }
    }
    return body;
}

std::vector<Value> values_of(const ParamRow& row) {
    std::vector<Value> out;
    out.reserve(row.size());
    for (const auto& p : row) out.push_back(p.value);
    return out;
}

std::string failure_text(const char* utf8) {
    return platform::gbk(utf8);
}

// What a reply being sent holds, charged to the request's budgets as it grows.
class HeldBytes {
  public:
    explicit HeldBytes(Charge& held) : held_(held) {}
    ~HeldBytes() { held_.give(charged_); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    std::string bytes;
    // After bytes grew: their room is paid for, or the reply fails.
    void paid() {
        if (bytes.capacity() <= charged_) return;
        if (!held_.take(bytes.capacity() - charged_)) throw SqlFailure(over_budget);
        charged_ = bytes.capacity();
    }

  private:
    Charge& held_;
    size_t charged_ = 0;
};

// The result of one query as the chunk frames 0x10004 ... 0x10005 carry it, each chunk sent
// once full: the client's reading paces the statement, and one chunk is all it holds here.
class ChunkSink : public RowSink {
  public:
    ChunkSink(int socket, Charge& held) : socket_(socket), chunk_(held) { start(); }

    void columns(const std::vector<ResultColumn>& cols) override {
        Reply r;
        r.int16(static_cast<int16_t>(std::min<size_t>(cols.size(), INT16_MAX)));
        for (const auto& c : cols) r.byte(c.type).string(c.name);
        if (r.body().size() > chunk_hard) throw SqlFailure("column names too long to send");
        add(r.body());
    }
    void row(const std::vector<std::string_view>& cells) override {
        for (auto cell : cells) {
            Reply r;
            r.string(cell);
            if (r.body().size() > chunk_hard) throw SqlFailure("a value is too large to send");
            size_t in_chunk = chunk_.bytes.size() - 4;
            if (in_chunk >= chunk_soft || in_chunk + r.body().size() > chunk_hard) send(code_chunk);
            add(r.body());
        }
    }
    // Sends what is left as the last chunk.
    void finish() { send(code_last_chunk); }

  private:
    void start() {
        chunk_.bytes.assign(4, '\0');  // the frame's code, written when it goes
        chunk_.paid();
    }
    void add(const std::string& bytes) {
        total_ += bytes.size();
        if (total_ > max_result_bytes) throw SqlFailure("result too large");
        chunk_.bytes += bytes;
        chunk_.paid();
    }
    void send(int32_t code) {
        auto u = static_cast<uint32_t>(code);
        for (int i = 0; i < 4; ++i) chunk_.bytes[i] = static_cast<char>(u >> (24 - 8 * i));
        if (!wsclient::send_whole_frame(socket_, chunk_.bytes.data(), chunk_.bytes.size()))
            throw PeerGone{};
        start();
    }
    int socket_;
    HeldBytes chunk_;
    size_t total_ = 0;
};

// The result of a prepared query, as the 0x1000F reply carries it: one stream cut into
// frames of the client's size, each sent once full.
class StreamSink : public RowSink {
  public:
    StreamSink(int socket, uint32_t max_trans, Charge& held)
        : socket_(socket), max_trans_(std::max<uint32_t>(max_trans, 16)), pending_(held) {
        Reply r;
        r.int32(code_prepared_query);
        add(r.body());
    }
    void columns(const std::vector<ResultColumn>& cols) override {
        Reply r;
        r.int16(static_cast<int16_t>(std::min<size_t>(cols.size(), INT16_MAX)));
        for (const auto& c : cols) r.byte(c.type).string(c.name);
        add(r.body());
    }
    void row(const std::vector<std::string_view>& cells) override {
        Reply r;
        r.byte(1);
        for (auto cell : cells) r.string(cell);
        add(r.body());
        size_t from = 0;
        while (pending_.bytes.size() - from >= max_trans_) {
            send(pending_.bytes.data() + from, max_trans_);
            from += max_trans_;
        }
        pending_.bytes.erase(0, from);
    }
    // Ends the rows and sends the rest.
    void finish() {
        add(std::string(1, '\0'));
        send(pending_.bytes.data(), pending_.bytes.size());
    }
    // Once a frame is out, a failure can no longer be a reply of its own.
    bool sent_any() const { return sent_; }

  private:
    void add(const std::string& bytes) {
        total_ += bytes.size();
        if (total_ > max_result_bytes) throw SqlFailure("result too large");
        pending_.bytes += bytes;
        pending_.paid();
    }
    void send(const char* p, size_t n) {
        sent_ = true;
        if (!wsclient::send_whole_frame(socket_, p, n)) throw PeerGone{};
    }
    int socket_;
    uint32_t max_trans_;
    HeldBytes pending_;
    size_t total_ = 0;
    bool sent_ = false;
};

// The first returned row of a statement that fills output parameters.
class FirstRow : public RowSink {
  public:
    std::optional<std::vector<std::string>> cells;
    size_t columns_ = 0;
    void columns(const std::vector<ResultColumn>& cols) override { columns_ = cols.size(); }
    void row(const std::vector<std::string_view>& row) override {
        if (!cells) cells.emplace(row.begin(), row.end());
    }
};

class Runner {
  public:
    // The request's statements, a block's included, share one time limit from here.
    Runner(Scopes& scopes, const SqlCaller& caller, Charge& held, WriteRoom* room)
        : scopes_(scopes),
          caller_(caller),
          held_(held),
          room_(room),
          policy_(sql_policy(caller)),
          deadline_(std::chrono::steady_clock::now() + ClientLimits{}.time) {}

    Database& db(const std::string& scope, const std::string& division) {
        Database* d = scopes_.find(scope, division);
        if (!d) throw SqlFailure("scope " + scope + " / " + division + " is not served here");
        return *d;
    }

    // One statement whose result the caller wants.
    void query(Database& d, const std::string& sql, const std::vector<Value>& binds,
               RowSink& sink) {
        auto text = compat_sql(sql);
        if (text.block || text.statements.size() != 1)
            throw SqlTextError("a query runs one statement");
        if (!text.statements[0].outputs.empty())
            throw SqlTextError("returning ... into is for executions");
        d.run_client(text.statements[0].sql, binds, policy_, &sink, limits(), caller_);
    }

    // Statements to execute, once per parameter row, all in one transaction.
    struct Job {
        CompatText text;
        const std::vector<ParamRow>* rows;  // nullptr: once without binds
    };
    // Returns the output values (in the order of their bind numbers) of a single job.
    std::vector<std::string> execute(Database& d, const std::vector<Job>& jobs) {
        std::vector<std::string> outputs;
        d.transaction([&] {
            outputs.clear();  // a store may run the transaction again from its start
            for (const auto& job : jobs) {
                if (!job.rows) {
                    for (const auto& s : job.text.statements) run(d, s, {}, {}, nullptr);
                    continue;
                }
                std::vector<int> wanted;  // bind numbers of the output parameters
                if (!job.rows->empty()) {
                    const auto& first = job.rows->front();
                    for (size_t i = 0; i < first.size(); ++i)
                        if (first[i].output) wanted.push_back(static_cast<int>(i + 1));
                }
                if (!wanted.empty() && job.rows->size() != 1)
                    throw SqlTextError("output parameters take exactly one parameter row");
                std::vector<std::string> filled(wanted.size());
                std::vector<bool> seen(wanted.size(), false);
                for (const auto& row : *job.rows) {
                    auto binds = values_of(row);
                    for (const auto& s : job.text.statements)
                        run(d, s, binds, wanted, &filled, &seen);
                }
                for (size_t i = 0; i < wanted.size(); ++i)
                    if (!seen[i])
                        throw SqlTextError("output :" + std::to_string(wanted[i]) +
                                           " is not filled by returning ... into");
                outputs.insert(outputs.end(), filled.begin(), filled.end());
            }
        });
        return outputs;
    }

  private:
    void run(Database& d, const CompatStatement& s, const std::vector<Value>& binds,
             const std::vector<int>& wanted, std::vector<std::string>* filled,
             std::vector<bool>* seen = nullptr) {
        if (s.outputs.empty()) {
            d.run_client(s.sql, binds, policy_, nullptr, limits(), caller_);
            return;
        }
        FirstRow first;
        d.run_client(s.sql, binds, policy_, &first, limits(), caller_);
        if (first.columns_ < s.outputs.size())
            throw SqlTextError("returning gives fewer columns than into names");
        for (size_t k = 0; k < s.outputs.size(); ++k) {
            auto at = std::find(wanted.begin(), wanted.end(), s.outputs[k]);
            if (at == wanted.end() || !filled)
                throw SqlTextError("bind :" + std::to_string(s.outputs[k]) +
                                   " is not an output parameter");
            auto i = static_cast<size_t>(at - wanted.begin());
            (*filled)[i] = first.cells ? (*first.cells)[k] : std::string();
            // Held until sent, and once more in the reply: paid for before the commit.
            if (!held_.take(2 * (*filled)[i].size())) throw SqlFailure(over_budget);
            (*seen)[i] = true;
        }
    }

    // What is left of the request's time for its next statement.
    ClientLimits limits() const {
        ClientLimits l;
        l.whole = l.time;
        l.room = room_;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw DbError("statement stopped after " + std::to_string(l.shown_seconds()) + " s");
        l.time = left;
        return l;
    }

    Scopes& scopes_;
    SqlCaller caller_;
    Charge& held_;
    WriteRoom* room_;
    SqlPolicy policy_;
    std::chrono::steady_clock::time_point deadline_;
};

// Runs f; the text of the failure that SQL can meet, or nothing. Anything else (the
// connection itself failing) goes on up.
template <typename F>
std::optional<std::string> sql_errors(F&& f) {
    try {
        f();
    } catch (const SqlTextError& e) {
        return e.what();
    } catch (const DbError& e) {
        return e.what();
    } catch (const SqlFailure& e) {
        return e.what();
    }
    return std::nullopt;
}

// A whole request, read before anything is answered: the reply must not overtake a client
// still sending.
struct SqlRequest {
    int32_t code = 0;
    std::string division, scope, sql;
    std::vector<std::string> texts;  // list execution
    std::vector<Body> bodies;        // batch, prepared update and query
};

std::optional<SqlRequest> read_request(int32_t code, FrameReader& in, Charge& held) {
    Budget b{in, held};
    int64_t values = 0;
    SqlRequest q;
    q.code = code;
    switch (code) {
        case code_query:
        case code_execute:
            q.division = b.string(max_code);
            q.scope = b.string(max_code);
            q.sql = b.string(max_sql);
            in.int16();
            break;
        case code_recordset:
            q.scope = b.string(max_code);
            q.sql = b.string(max_sql);
            in.int16();
            break;
        case code_list: {
            q.scope = b.string(max_code);
            int32_t count = in.int32();
            if (count < 0 || count > max_texts) throw WireError("bad text count");
            for (int32_t i = 0; i < count; ++i) {
                b.hold(sizeof(std::string));
                q.texts.push_back(b.string(max_sql));
            }
            break;
        }
        case code_batch: {
            q.division = b.string(max_code);
            q.scope = b.string(max_code);
            int32_t count = in.int32();
            if (count < 0 || count > max_texts) throw WireError("bad statement count");
            for (int32_t i = 0; i < count; ++i) {
                b.hold(sizeof(Body));
                q.bodies.push_back(read_body(b, values));
            }
            break;
        }
        case code_update:
        case code_prepared_query:
            q.division = b.string(max_code);
            q.scope = b.string(max_code);
            q.bodies.push_back(read_body(b, values));
            break;
        default:
            return std::nullopt;
    }
    return q;
}

// Flat replies go in one frame, streamed ones in frames of the stream's size.
bool flat_reply(int32_t code) {
    return code == code_query || code == code_execute || code == code_list ||
           code == code_recordset;
}

bool send_failure(int socket, int32_t code, const std::string& text, uint32_t max_trans) {
    Reply r;
    r.int32(code == code_batch ? -1 : code_failure).string(text);
    return r.send(socket, flat_reply(code) ? RemoteSql::max_request_frame : max_trans);
}

// Each statement's result, then its place; a statement that fails sends its error and the
// others go on.
bool serve_recordset(Runner& runner, const SqlRequest& q, int socket, uint32_t max_trans,
                     Charge& held) {
    std::vector<PlacedStatement> parts;
    Database* d = nullptr;
    if (auto e = sql_errors([&] {
            d = &runner.db(q.scope, "");
            parts = split_recordset(q.sql);
        }))
        return send_failure(socket, q.code, *e, max_trans) &&
               Reply().int32(code_recordset).send(socket, 1024);
    for (const auto& part : parts) {
        // A part that fails after some of its chunks went out is discarded by the client.
        ChunkSink sink(socket, held);
        if (auto e = sql_errors([&] {
                runner.query(*d, part.sql, {}, sink);
                sink.finish();
            })) {
            if (!send_failure(socket, q.code, part.path.back() + ": " + *e, max_trans))
                return false;
            continue;
        }
        Reply place;
        place.int32(code_placement).int16(static_cast<int16_t>(part.path.size()));
        for (auto it = part.path.rbegin(); it != part.path.rend(); ++it) place.string(*it);
        if (!place.send(socket, RemoteSql::max_request_frame)) return false;
    }
    return Reply().int32(code_recordset).send(socket, 1024);
}

// A plain query: its chunks go out as they fill; a failure after some of them ends the
// reply as a failure, which the client takes instead of the result.
bool serve_query(Runner& runner, const SqlRequest& q, int socket, uint32_t max_trans,
                 Charge& held) {
    ChunkSink sink(socket, held);
    if (auto e = sql_errors([&] {
            runner.query(runner.db(q.scope, q.division), q.sql, {}, sink);
            sink.finish();
        }))
        return send_failure(socket, q.code, *e, max_trans);
    return true;
}

// A prepared query: the rows stream in frames of the client's size.
bool serve_prepared_query(Runner& runner, const SqlRequest& q, int socket, uint32_t max_trans,
                          Charge& held) {
    StreamSink sink(socket, max_trans, held);
    auto e = sql_errors([&] {
        Database& d = runner.db(q.scope, q.division);
        const Body& body = q.bodies[0];
        if (body.rows.size() != 1) throw SqlTextError("a query takes exactly one parameter row");
        for (const auto& p : body.rows[0])
            if (p.output) throw SqlTextError("a query takes no output parameters");
        runner.query(d, body.sql, values_of(body.rows[0]), sink);
        sink.finish();
    });
    if (!e) return true;
    // Part of the reply is out: only closing the connection tells the client it failed.
    if (sink.sent_any()) return false;
    return send_failure(socket, q.code, *e, max_trans);
}

// Runs the requests that answer in one reply.
void run_request(Runner& runner, const SqlRequest& q, Reply& reply, Charge& held) {
    Database& d = runner.db(q.scope, q.division);
    // The store's form of a text is held as long as the request.
    auto compiled = [&](const std::string& sql) {
        if (!held.take(sql.size()))
            throw SqlFailure("the session holds too much; the request is too large for now");
        return compat_sql(sql);
    };
    switch (q.code) {
        case code_execute:
            runner.execute(d, {{compiled(q.sql), nullptr}});
            reply.int32(code_done);
            break;
        case code_list: {
            std::vector<Runner::Job> jobs;
            for (const auto& t : q.texts) jobs.push_back({compiled(t), nullptr});
            if (!jobs.empty()) runner.execute(d, jobs);
            reply.int32(code_done);
            break;
        }
        case code_batch: {
            std::vector<Runner::Job> jobs;
            for (const auto& body : q.bodies) jobs.push_back({compiled(body.sql), &body.rows});
            runner.execute(d, jobs);
            reply.int32(0);
            break;
        }
        case code_update: {
            auto outputs = runner.execute(d, {{compiled(q.bodies[0].sql), &q.bodies[0].rows}});
            reply.int32(code_update).int32(static_cast<int32_t>(outputs.size()));
            for (const auto& o : outputs) reply.string(o);
            break;
        }
    }
}

}  // namespace

bool RemoteSql::handles(int32_t code) {
    switch (code) {
        case code_query:
        case code_execute:
        case code_list:
        case code_recordset:
        case code_batch:
        case code_update:
        case code_prepared_query:
            return true;
        default:
            return false;
    }
}

bool RemoteSql::serve(int32_t code, FrameReader& in, int socket,
                      const std::optional<SqlCaller>& caller, uint32_t max_trans) {
    Charge held = in.charge();  // before the request, which it outlives
    std::optional<SqlRequest> request = read_request(code, in, held);
    if (!request) return false;
    if (!caller) {
        send_failure(socket, code, failure_text("未登录或未附加到会话的连接不能执行SQL语句"),
                     max_trans);
        return false;
    }
    // The store's connections this request takes are the user's share of them.
    ClientWork work(caller->user_id);
    Runner runner(scopes_, *caller, held, room_);
    try {
        if (code == code_recordset)
            return serve_recordset(runner, *request, socket, max_trans, held);
        if (code == code_query) return serve_query(runner, *request, socket, max_trans, held);
        if (code == code_prepared_query)
            return serve_prepared_query(runner, *request, socket, max_trans, held);
        Reply reply;
        if (auto error = sql_errors([&] { run_request(runner, *request, reply, held); }))
            return send_failure(socket, code, *error, max_trans);
        return reply.send(socket, flat_reply(code) ? max_request_frame : max_trans);
    } catch (const PeerGone&) {
        return false;
    }
}

}  // namespace qzserver
