/*
 * Parses each request, finds its function row, runs its handler through a request_context, and
 * stamps the reply with the function's name and status. Functions marked token_free run outside
 * the lock, with a throwaway handle table and no handle. Every other request takes protocol_mutex
 * before it resolves a handle, so the shared handle_table is touched by one request at a time.
 */
#include "plugin/json_protocol.h"

#include <mutex>

#include "api/token_list.h"
#include "plugin/data_packing.h"
#include "plugin/function_table.h"
#include "plugin/handle_table.h"

namespace r5::plugin {

namespace {

std::mutex protocol_mutex;
CHandleTable handle_table;

// Only the space character is trimmed, not tabs; text of spaces alone becomes empty.
std::string trim_spaces(const std::string &s) {
    size_t begin = s.find_first_not_of(' ');
    if (begin == std::string::npos)
        return std::string();
    size_t end = s.find_last_not_of(' ');
    return s.substr(begin, end - begin + 1);
}

const function_row *requested_function(const CDataUnPacking &request) {
    std::string name;
    if (!request.read_text("function", name))
        return nullptr;
    name = trim_spaces(name);
    // A name of one character or none counts as no function.
    if (name.size() <= 1)
        return nullptr;
    return find_function(name);
}

std::string status_reply(const function_row &row, status_t status) {
    CDataPacking reply;
    reply.set_text("function", row.name);
    reply.set_integer("errorCode", status);
    reply.set_integer("rtn", status);
    return reply.styled();
}

// The handle a request works with: the table's for its UID, else a listed
// token of that UID opened on the spot; with no UID, the first handle in the
// table.
void *resolve_handle(const std::string &uid) {
    // An empty UID picks the table's first handle instead of opening any entry.
    if (uid.empty())
        return handle_table.first();
    if (void *known = handle_table.find(uid))
        return known;
    void *entry = api::find_entry(uid.c_str());
    if (entry == nullptr)
        return nullptr;
    // An entry that fails to open is not stored, so a later request tries to open it again.
    if (api::open_entry(entry) != SAR_OK)
        return nullptr;
    handle_table.store(uid, entry);
    return entry;
}

bool valid_uid(const std::string &uid) {
    // An empty UID passes. An embedded zero is refused because the UID goes on as C text, where
    // the zero would cut it short.
    return uid.size() <= max_key_uid && uid.find('\0') == std::string::npos;
}

std::string reply_text(const function_row &row, CDataPacking &reply, status_t status) {
    reply.set_text("function", row.name);
    reply.set_integer("errorCode", status);
    reply.set_integer("rtn", status);
    std::string out = reply.styled();
    // A reply too long is replaced by a bare status reply with SAR_BUFFER_TOO_SMALL, without the
    // output members.
    if (out.size() > max_reply_text)
        return status_reply(row, SAR_BUFFER_TOO_SMALL);
    return out;
}

}  // namespace

bool runs_without_token(const std::string &text) {
    if (text.size() > max_request_text)
        return false;  // refused without a function run; not worth parsing here
    CDataUnPacking request(text);
    const function_row *row = requested_function(request);
    return row != nullptr && row->token_free;
}

std::string process_request(const std::string &text) {
    CDataUnPacking request(text);
    const function_row *row = requested_function(request);

    // The function is looked up before the size check, so an oversized request still gets a reply
    // naming its function.
    if (text.size() > max_request_text)
        return row != nullptr ? status_reply(*row, SAR_INDATALENERR) : std::string();

    std::string uid;
    // A missing keyUID member fails read_text and counts as an invalid parameter.
    if (!request.read_text("keyUID", uid) || !valid_uid(uid))
        return row != nullptr ? status_reply(*row, SAR_INVALIDPARAMERR) : std::string();

    if (row != nullptr && row->token_free) {
        // No handle is resolved: nothing here may wait for a token.
        CHandleTable unused;
        CDataPacking reply;
        request_context ctx{request, reply, unused, nullptr, false};
        status_t status = row->handler(ctx);
        return reply_text(*row, reply, status);
    }

    std::lock_guard<std::mutex> lock(protocol_mutex);
    void *handle = resolve_handle(uid);
    if (row == nullptr)
        return std::string();

    CDataPacking reply;
    request_context ctx{request, reply, handle_table, handle, false};
    status_t status = row->handler(ctx);
    // A handler sets update to ask that ctx.handle be kept for this UID; store_if_useful decides
    // whether it is stored.
    if (ctx.update)
        handle_table.store_if_useful(uid, ctx.handle);
    return reply_text(*row, reply, status);
}

}  // namespace r5::plugin
