/*
 * Runs a record set query and builds its reply into a tree of named nodes, some carrying a result
 * handle. recordset_query sends the request and feeds each reply body to RecordSetReader::frame
 * until that returns false. Chunks gather in current_; the last one turns them into a table
 * handle, unplaced_, and the path message after it hangs that handle on a leaf. Until then the
 * handle belongs to the reader, which releases it when another result starts, the query fails or
 * the reader goes away.
 */
#include "wsclient/query.h"

#include <algorithm>
#include <set>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"
#include "wsclient/sql_request.h"

namespace wsclient {

// Record sets.

RecordSetReader::~RecordSetReader() {
    release_unplaced();
}

// -1 means no result is waiting. The exchange clears the member along with the release, so calling
// this again, as the destructor may, releases nothing twice.
void RecordSetReader::release_unplaced() {
    if (unplaced_ != -1) query_tables().results.release(std::exchange(unplaced_, -1));
}

// The path runs upwards: index 0 is the leaf, the last index the top. For "c", "b", "a" this makes
// a, then b under a, then puts the waiting result on c and hangs c under b. Nodes are keyed by
// name alone, so a name already in the record set is reused.
void RecordSetReader::place(BodyReader& r) {
    int16_t n = r.int16();
    if (n < 1) bad_reply();
    std::vector<std::string> path;
    for (int16_t i = 0; i < n; ++i) path.push_back(r.string());
    // A node below itself would make the tree a loop that every walk follows for ever: a
    // name twice in one path, or hung below a node that is already below it, is refused.
    for (size_t i = 0; i < path.size(); ++i)
        if (std::find(path.begin() + static_cast<std::ptrdiff_t>(i) + 1, path.end(), path[i]) !=
            path.end())
            bad_reply();
    auto& nodes = target_.nodes;
    // Tells whether wanted can be reached from the node from, which counts as below itself. The
    // stack holds pointers into the children lists, which is sound because the walk changes
    // nothing; seen keeps a node with several parents from being expanded twice.
    auto below = [&](const std::string& from, const std::string& wanted) {
        std::vector<const std::string*> todo{&from};
        std::set<std::string> seen;
        while (!todo.empty()) {
            const std::string& name = *todo.back();
            todo.pop_back();
            if (name == wanted) return true;
            auto it = nodes.find(name);
            if (it == nodes.end() || !seen.insert(name).second) continue;
            for (const auto& c : it->second.children) todo.push_back(&c);
        }
        return false;
    };
    auto add_child = [&](const std::string& parent, const std::string& child) {
        // The search starts at the child: if it already leads to the parent, the new edge would
        // close a loop.
        if (below(child, parent)) bad_reply();
        auto& children = nodes[parent].children;
        if (std::find(children.begin(), children.end(), child) == children.end())
            children.push_back(child);
    };
    // Group nodes from the top down; each new one hangs under the one above it.
    for (size_t i = path.size() - 1; i >= 1; --i) {
        // A group that exists keeps its children and its parent; assigning a fresh RecordNode
        // would drop them.
        if (nodes.count(path[i])) continue;
        nodes[path[i]] = RecordNode{0, -1, {}};
        if (i + 1 < path.size()) add_child(path[i + 1], path[i]);
    }
    RecordNode& leaf = nodes[path[0]];
    // A second result for the same leaf replaces the first, whose handle must be released here
    // because the node is about to forget it.
    if (leaf.kind == 1 && leaf.result != -1 && leaf.result != unplaced_)
        query_tables().results.release(leaf.result);
    leaf.kind = 1;
    // Ownership passes to the leaf. With no result waiting the leaf gets -1.
    leaf.result = std::exchange(unplaced_, -1);
    if (path.size() > 1) add_child(path[1], path[0]);
}

// Returns true while more frames are to come and false on the recordset_query code, which closes
// the reply.
bool RecordSetReader::frame(const uint8_t* body, size_t length) {
    BodyReader r(body, length);
    int32_t code = r.int32();
    switch (code) {
        case msg::result_chunk:
        case msg::last_result_chunk:
            release_unplaced();
            if (!current_) current_ = std::make_unique<ResultSet>();
            current_->add_chunk(r);
            // The move leaves current_ empty, so the next chunk starts a new ResultSet.
            if (code == msg::last_result_chunk)
                unplaced_ = query_tables().results.insert(std::move(current_));
            return true;
        case msg::recordset_path:
            place(r);
            return true;
        case msg::query_failed: {
            release_unplaced();
            current_.reset();
            std::string text = r.string();
            // Chooses the separator by length: with 390 characters so far, a text of 10 gives 400
            // and a tab, one of 11 gives 401 and a line break.
            errors_ += (errors_.size() % 400 + text.size() < 401) ? '\t' : '\n';
            errors_ += text;
            return true;
        }
        case msg::recordset_query:
            return false;
        default:
            throw_unexpected_reply(code, r);
    }
}

// Returns a handle even when the server reported errors: those are shown in a box, and the caller
// still has a record set to release.
int32_t recordset_query(std::string_view scope, std::string_view sql) {
    FlatRequest request(4 + wire_size(scope) + wire_size(sql) + 2);
    request.i32(msg::recordset_query).str(scope).str(sql).i16(0);
    // Registered first, so that the handle exists while the results arrive.
    int32_t handle = query_tables().recordsets.insert(std::make_unique<RecordSet>());
    std::string errors;
    try {
        auto connection = attached_connection();
        RequestLock lock(*connection);
        platform::BusyCursor busy;
        ReplyBuffer buffer;
        request.send(connection->socket_of());
        RecordSetReader reader(record_set(handle));
        for (;;) {
            auto body = buffer.next(connection->socket_of());
            if (!reader.frame(body.data(), body.size())) break;
        }
        errors = reader.errors();
    } catch (const QZException&) {
        // The caller never learns the handle when this throws, so nobody else could release it.
        query_tables().recordsets.release(handle);
        throw;
    }
    // Shown after the block above has ended, so neither the request lock nor the busy cursor is
    // held while the person reads.
    if (!errors.empty()) {
        platform::MessageBox box;
        box.text = errors;
        box.caption = platform::gbk("错误");
        box.icon = platform::Icon::error;
        platform::prompts().message_box(box);
    }
    return handle;
}

}  // namespace wsclient
