// A group server played by the test: signed exchanges over loopback with a key pair of its
// own, and a handler per request, so a test can answer what a correct server never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group/keys.h"
#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/protected_streams.h"
#include "qzrt/security.h"
#include "qzrt/streams.h"
#include "wsclient/config_store.h"

namespace grouptest {

// One key pair for the whole test process: the client's server key can be set only once.
inline qzrt::CRsa& server_pair() {
    // The pair is built on the first call and the same object is returned on each later one, so
    // pointers and references to it stay valid until the process ends. The servers sign with its
    // address.
    static qzrt::CRsa pair(1024);
    return pair;
}

// Loads the test server's public key into the client, makes the client key and points the
// configuration at port.
inline void prepare_client(uint16_t port) {
    auto& pair = server_pair();
    // The blob is made from the exponent first and the modulus second; the CRsa constructor used
    // in serve() takes them the other way round.
    std::string blob = group::make_key_blob(pair.exponent_bytes(), pair.modulus_bytes(),
                                            group::built_in_key_text());
    group::load_server_key(1, blob.data(), blob.size());
    group::ensure_client_key();
    // The settings go into the configuration that is current now. ClientFixture installs a new
    // ConfigStore, so this must be called after the fixture is constructed or the address and port
    // are lost.
    auto* config = wsclient::current_config();
    config->set("groupserver_ip", "127.0.0.1");
    config->set("groupserver_port", std::to_string(port));
}

// Filled by serve(). is_list_code() decides whether map or list is read from the wire, and the
// other stays empty. session stays empty for the login, code 0x80001.
struct Request {
    int32_t code = 0;
    std::string session;
    qzrt::CMapData map;      // map and table requests, and the login
    qzrt::CVectorData list;  // list requests
};

// Writes the plaintext of the reply.
using Answer = std::function<void(qzrt::IStreamWriter&)>;

// serve() must choose the reader before it parses the body. These three codes are read as a list,
// every other one, the login included, as a map.
inline bool is_list_code(int32_t code) {
    return code == 0x80005 || code == 0x80006 || code == 0x8000B;
}

// Copies the value into shared ownership, so the answer can run on a worker thread after the
// caller's value is gone. A shared_ptr is used because std::function needs a copyable closure. A
// null value, or one that is neither map nor list, leaves keep empty and write_dynamic gets a null
// pointer.
inline Answer tagged(const qzrt::ISerialDynamic* value) {
    std::shared_ptr<qzrt::ISerialDynamic> keep;
    if (auto* m = dynamic_cast<const qzrt::CMapData*>(value))
        keep = std::make_shared<qzrt::CMapData>(*m);
    else if (auto* l = dynamic_cast<const qzrt::CVectorData*>(value))
        keep = std::make_shared<qzrt::CVectorData>(*l);
    return [keep](qzrt::IStreamWriter& w) { qzrt::write_dynamic(w, keep.get()); };
}

// A map reply, tagged as the group server writes its maps.
inline Answer map_answer(qzrt::CMapData m) {
    // The map is captured by value, so the answer does not depend on the caller's copy.
    return [m](qzrt::IStreamWriter& w) { qzrt::write_dynamic(w, &m); };
}
// The reply of a request that answers with its result code alone.
inline qzrt::CMapData result_map(const std::string& result) {
    return {{"result", result}};
}

inline Answer table(int columns, int rows, const qzrt::CVectorData& cells) {
    // Everything is captured by copy. The cells follow the three integers through serialize(), not
    // through write_dynamic as in tagged(). Their number is not compared with columns times rows,
    // so a test can announce a shape that the cells do not have.
    return [=](qzrt::IStreamWriter& w) {
        w.write_int(0);
        w.write_int(columns);
        w.write_int(rows);
        cells.serialize(w);
    };
}

// One thread accepts and each connection gets a worker running serve(). Workers shut their socket
// down but leave it in sockets_; the destructor closes the descriptors once all threads are
// joined.
class ScriptedGroupServer {
  public:
    using Handler = std::function<Answer(const Request&)>;

    // signer: the key replies are signed with (another than the server's makes them forged).
    explicit ScriptedGroupServer(Handler handler, qzrt::CRsa* signer = nullptr)
        : handler_(std::move(handler)), signer_(signer ? signer : &server_pair()) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname()
        // below reads it back for port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started in the body, not in the initializer list: the mutex and the vectors are declared
        // after acceptor_ and would not be constructed yet.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedGroupServer() {
        ::shutdown(listen_, SHUT_RDWR);
        // The shutdown above makes the blocked accept4() fail, which ends the loop. Once the
        // acceptor is joined, no socket or worker can be added, so the steps below see complete
        // lists.
        acceptor_.join();
        {
            // The lock must be released before the workers are joined, because serve() takes the
            // same mutex on its way out. Shutting the sockets down wakes workers that are blocked
            // on a read.
            std::lock_guard lock(mutex_);
            for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        // Closed only after the joins, so a descriptor number cannot be reused while a worker
        // still holds it.
        for (int s : sockets_) ::close(s);
        ::close(listen_);
    }

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    int closed() const { return closed_.load(); }
    // Sizes of the first packet of every connection.
    std::vector<uint32_t> first_packets() {
        std::lock_guard lock(mutex_);
        return first_packets_;
    }
    std::vector<int32_t> greetings() {
        std::lock_guard lock(mutex_);
        return greetings_;
    }
    // Waits (up to 20 s) until pred holds on the server's counters.
    bool wait_for(const std::function<bool()>& pred) {
        // pred runs with mutex_ held. It may read connections() and closed(), which are atomics,
        // but must not call first_packets() or greetings(), which would lock the same mutex again.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), pred);
    }

  private:
    void accept_loop() {
        while (true) {
            int s = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) return;
            // Held to the end of the iteration, so the socket, the count and the worker appear
            // together to other threads that lock.
            std::lock_guard lock(mutex_);
            sockets_.push_back(s);
            ++connections_;
            changed_.notify_all();
            workers_.emplace_back([this, s] { serve(s); });
        }
    }

    // Reads the greeting, then serves requests one after another. The request loop has no break: a
    // connection ends by an exception, which is swallowed here so that it ends this worker and not
    // the process.
    void serve(int s) {
        try {
            uint8_t head[4];
            qzrt::readn(s, head, 4);
            // The length is big-endian: the bytes 00 00 00 04 give 4.
            uint32_t length =
                (uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
            uint8_t body[4] = {};
            // A body is read only for the expected length. For another length the zeroed body is
            // recorded as greeting 0.
            if (length == 4) qzrt::readn(s, body, 4);
            {
                std::lock_guard lock(mutex_);
                first_packets_.push_back(length);
                greetings_.push_back(static_cast<int32_t>(
                    (uint32_t{body[0]} << 24) | (body[1] << 16) | (body[2] << 8) | body[3]));
                changed_.notify_all();
            }
            // Thrown after the packet was recorded, so a test can still inspect the first packet
            // of a refused connection.
            if (length != 4) throw qzrt::io_error("first packet is not the greeting");
            // One input stream serves the whole connection, so bytes it has read ahead are still
            // there for the next request.
            qzrt::CInSockStreamBuf in(s, 1 << 20);
            qzrt::IStreamReader r(&in);
            while (true) {
                Request req;
                req.code = r.read_int();
                std::unique_ptr<qzrt::CRsa> login_key;
                // The login brings its own public key, exponent before modulus, and is checked
                // with that key. Other requests carry a session string in this place.
                if (req.code == 0x80001) {
                    r.read_int();
                    std::string e = r.read_string();
                    std::string n = r.read_string();
                    login_key = std::make_unique<qzrt::CRsa>(n.data(), int(n.size()), e.data(),
                                                             int(e.size()));
                } else {
                    req.session = r.read_string();
                }
                // Client and server share the process, so the client's key is taken from the
                // client itself and not remembered from a login. Requests can therefore be read on
                // a connection that never logged in.
                auto client = group::copy_client_key();
                auto* own = dynamic_cast<qzrt::CRsa*>(client.get());
                std::string n = own->modulus_bytes(), e = own->exponent_bytes();
                qzrt::CRsa peer(n.data(), int(n.size()), e.data(), int(e.size()));
                qzrt::ICipher* peer_key = login_key ? login_key.get() : &peer;
                {
                    // The inner scope ends the verifying stream before the handler runs and the
                    // reply is written.
                    qzrt::CInSignStream verify(&in, peer_key, &server_pair());
                    qzrt::IStreamReader body_reader(&verify);
                    if (is_list_code(req.code))
                        req.list.deserialize(body_reader);
                    else
                        req.map.deserialize(body_reader);
                }
                // Runs on the worker thread without mutex_. Handlers of several connections can
                // run at the same time, so state they capture needs its own synchronisation.
                Answer answer = handler_(req);
                // A handler returns an empty Answer to have the connection closed without a reply.
                if (!answer) throw qzrt::io_error("no answer: close");
                qzrt::COutSockStreamBuf out(s, 8192);
                // signer_ is used only here, while requests are read with server_pair(). A foreign
                // signer thus spoils the replies without disturbing the reading of requests.
                qzrt::COutSignStream sign(&out, peer_key, signer_, 8192);
                qzrt::IStreamWriter w(&sign);
                answer(w);
                w.flush();
            }
        } catch (const std::exception&) {
        }
        ::shutdown(s, SHUT_RDWR);
        ++closed_;
        // closed_ is raised before the lock is taken. A waiter that has just tested the old value
        // holds the mutex until it sleeps, so this notification cannot slip past it.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    Handler handler_;
    // Not owned; a signer passed in must outlive the server.
    qzrt::CRsa* signer_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> sockets_;
    std::vector<std::thread> workers_;
    // Grows in step with greetings_, one entry per connection whose length field arrived. The
    // order is that of the first packets, which can differ from the order of accepting.
    std::vector<uint32_t> first_packets_;
    std::vector<int32_t> greetings_;
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
};

// A fresh client state and configuration for each case.
struct ClientFixture {
    ClientFixture() {
        // The pool goes first, before the state and the configuration are replaced.
        group::destroy_pool();
        group::reset_state();
        wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir()));
    }
    ~ClientFixture() { group::destroy_pool(); }
    static std::string dir() {
        // Made once per process, so the cases share one directory and only the ConfigStore object
        // is new. mkdtemp() rewrites the X's in place and needs a writable array.
        static std::string d = [] {
            char t[] = "/tmp/qzgroup-XXXXXX";
            return std::string(::mkdtemp(t));
        }();
        return d;
    }
};

}  // namespace grouptest
