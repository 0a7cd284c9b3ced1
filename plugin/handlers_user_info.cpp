// Handlers that read single fields of the user-information record and the
// one that writes the record.
#include <cstring>
#include <string>

#include "api/quibex_api.h"
#include "plugin/code_page.h"
#include "plugin/handlers.h"
#include "plugin/user_info.h"

namespace r5::plugin {

namespace {

// This selects which text field of the record answer_field returns.
enum class field { label, url, company_name, remarks };

status_t read_record(request_context &ctx, UserInfo &rec) {
    if (status_t st = check_handle(ctx.handle))
        return st;
    // The record is zeroed before the export fills it, so any part the export leaves untouched
    // stays as zero bytes.
    std::memset(&rec, 0, sizeof(rec));
    return QuibexGetUserInfo(ctx.handle, &rec);
}

status_t answer_field(request_context &ctx, field which) {
    UserInfo rec;
    if (status_t st = read_record(ctx, rec))
        return st;
    std::string text;
    // Every field except the URL is converted from the local code page to UTF-8; the URL is sent
    // as read from the record.
    bool convert = true;
    switch (which) {
    case field::label: text = field_text(rec.label, sizeof(rec.label)); break;
    case field::url:
        text = field_text(rec.Url, sizeof(rec.Url));
        convert = false;
        break;
    case field::company_name: text = field_text(rec.companyName, sizeof(rec.companyName)); break;
    case field::remarks: text = field_text(rec.remarks, sizeof(rec.remarks)); break;
    }
    if (convert) {
        std::string utf8;
        // If the conversion fails, the handler returns SAR_INDATAERR and writes no outData, even
        // though the record was read.
        if (!ansi_to_utf8(text, utf8))
            return SAR_INDATAERR;
        text.swap(utf8);
    }
    ctx.out.set_text("outData", text);
    return SAR_OK;
}

}  // namespace

status_t handle_get_open_type(request_context &ctx) {
    UserInfo rec;
    if (status_t st = read_record(ctx, rec))
        return st;
    // openType is sent as an unsigned number, whatever its type in the record.
    ctx.out.set_integer("openType", static_cast<uint32_t>(rec.openType));
    return SAR_OK;
}

status_t handle_get_remarks(request_context &ctx) { return answer_field(ctx, field::remarks); }

status_t handle_get_company_name(request_context &ctx) { return answer_field(ctx, field::company_name); }

status_t handle_get_url(request_context &ctx) { return answer_field(ctx, field::url); }

status_t handle_get_label(request_context &ctx) { return answer_field(ctx, field::label); }

status_t handle_set_user_info(request_context &ctx) {
    user_info_texts texts;
    // All six members must be present. The first missing one ends the parse with
    // SAR_INVALIDPARAMERR, before the record is built or the handle is checked.
    if (!ctx.in.read_number("openType", texts.open_type) || !ctx.in.read_text("label", texts.label) ||
        !ctx.in.read_text("Url", texts.url) || !ctx.in.read_text("companyName", texts.company_name) ||
        !ctx.in.read_text("remarks", texts.remarks) || !ctx.in.read_text("Tip", texts.tip))
        return SAR_INVALIDPARAMERR;
    UserInfo rec;
    // A failure from build_user_info is returned as it is, and still before the handle is checked.
    if (status_t st = build_user_info(texts, rec))
        return st;
    if (status_t st = check_handle(ctx.handle))
        return st;
    return QuibexSetUserInfo(ctx.handle, rec);
}

}  // namespace r5::plugin
