#include "commands/archive_list.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "base/goformat.h"
#include "base/json_lines.h"
#include "base/term_text.h"
#include "base/writer.h"
#include "commands/archive_format.h"
#include "cli/option_table.h"
#include "commands/commands.h"
#include "commands/json_output.h"
#include "service/proxy_exchange.h"
#include "log/logext.h"
#include "service/listing_guard.h"
#include "service/replies.h"

namespace ostrel {

// ---- Command records and their options ----

namespace {

// The most archives one listing may ask for, and the count without --limit.
constexpr int64_t kMaxListLimit = 10000;
constexpr int64_t kDefaultListLimit = 20;

// The options of GetArchiveList: name, field, default, usage.
const OptionTable<GetArchiveListOpts>& GetArchiveListTable() {
  static const OptionTable<GetArchiveListOpts>& t = *new OptionTable<GetArchiveListOpts>{
      {"vault", &GetArchiveListOpts::vault, "", "the vault name",
       Required{"get archive list must indicate vault"}},
      {"marker", &GetArchiveListOpts::marker, "", "the marker"},
      {"prefix", &GetArchiveListOpts::prefix, "", "the prefix of archive name"},
      {"limit", &GetArchiveListOpts::limit, 0, "the limit",
       {INT64_MIN, kMaxListLimit, "limit must be less than 10000"}},
      {"pattern", &GetArchiveListOpts::pattern, "", "the pattern"},
      {"project_id", &GetArchiveListOpts::project_id, "", "the project id"},
      {"format", &GetArchiveListOpts::format, "", "style to format the output"},
      {"json", &GetArchiveListOpts::json, false, "one JSON object per line"},
  };
  return t;
}

}  // namespace

GetArchiveListOpts::GetArchiveListOpts() { SetDefaults(GetArchiveListTable(), *this); }

GetArchiveListOpts& GetArchiveListOptions() { return CommandOptions<GetArchiveListOpts>(); }

Command& CmdGetArchiveList() {
  static Command& c = MakeCommand(
      getArchiveList,
      {"GetArchiveList [--vault vaultname] [options]",
       "get all the archives within one archive",
       "\nGet archive list within one vault according to options.\n\nThe --vault flag specify the vault.\n\nThe options list below are optional:\n    --prefix    string, the prefix of archive name\n    --marker    string, where the list starts from\n    --limit     integer, the biggest number of items to fetch once, default 20\n    --pattern   regex expression to filter archives\n    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} {createtime} {modifytime}\"\n    --json      one JSON object per archive and a last one holding the next marker\n    "},
      GetArchiveListTable(), GetArchiveListOptions());
  return c;
}

// ---- Run operations ----

namespace {

// The most the kept archives' texts may take, whatever the pages hold: the
// listing is printed only once every page is in.
constexpr int64_t kMaxKeptBytes = 64ll << 20;

// The options checked before any request: the vault, the limit (*limit,
// the default when none is given), the pattern (*re, compiled; null
// without one), the output's form. A failure is logged.
Status CheckListOptions(const GetArchiveListOpts& o, int64_t* limit, std::unique_ptr<RE2>* re) {
  if (Status st = CheckRequired(GetArchiveListTable(), o); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  *limit = o.limit < 1 ? kDefaultListLimit : o.limit;
  // Below 1 is the default, which is in range.
  if (Status st = CheckRanges(GetArchiveListTable(), o); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  // An unanchored search in each archive name; RE2 runs in linear time
  // whatever the pattern, and compile errors are reported here, not by RE2.
  if (!o.pattern.empty()) {
    RE2::Options ro;
    ro.set_log_errors(false);
    *re = std::make_unique<RE2>(o.pattern, ro);
    if (!(*re)->ok()) {
      LOG_ERROR("invalid regular expression:", (*re)->error());
      return Status::Error("invalid regular expression: " + (*re)->error());
    }
  }
  if (o.json && !o.format.empty()) {
    LOG_ERROR("--json and --format cannot be used together");
    return Status::Error("--json and --format cannot be used together");
  }
  // A template that cannot print an archive is refused before any request.
  if (Status st = CheckArchiveListFormat(o.format); !st.ok()) {
    LOG_ERROR(st);
    return st;
  }
  return Status::OK();
}

// One page of the listing: at most `count` archives after `marker`. A
// failure (of the request, a status outside 2xx, a reply that does not
// decode or reports an error) is logged.
Status FetchArchivePage(const Config& cfg, const GetArchiveListOpts& o, int64_t count,
                        const std::string& marker, GetArchiveListRetMessage* ret) {
  HttpResponse resp;
  if (Status st = ProxyExchange(cfg, ArchiveListPage(o.vault, count, marker, o.prefix),
                                "DNS resolve error:", nullptr, &resp);
      !st.ok()) {
    return st;
  }
  // A status outside 2xx is a failure whatever the body holds (a gateway's
  // reply has no RetCode, which would read as 0: an empty listing).
  if (resp.status < 200 || resp.status > 299) {
    const std::string text = ReplyFailureText(resp.status, resp.body);
    LOG_ERROR("get archive list:", text);
    LOG_ERROR("sessionid:", resp.headers.Get("X-SessionId"));
    return Status::Reply(resp.status, "get archive list: " + text);
  }
  if (Status st = DecodeReply(resp.body, ret); !st.ok()) {
    LOG_ERROR("decode return message error:", st);
    return st;
  }
  if (ret->RetCode != 0) {
    LOG_ERROR("get archive list:", ret->ErrMsg);
    LOG_ERROR("sessionid:", resp.headers.Get("X-SessionId"));
    return Status::Error("get archive list: " + ret->ErrMsg);
  }
  return Status::OK();
}

Status ListingFailure(const std::string& text) {
  LOG_ERROR("get archive list:", text);
  return Status::Error("get archive list: " + text);
}

// The archives of the listing that the pattern takes, page after page from
// *marker, until `limit` of them are kept or the listing ends; *marker is
// then the marker to go on from ("" at the end).
Status CollectArchives(const Config& cfg, const GetArchiveListOpts& o, int64_t limit,
                       const RE2* re, std::vector<ArchiveInfo>* kept, std::string* marker) {
  int64_t remaining = limit;
  // What the kept archives hold, and the markers asked for (by their hash:
  // a marker may be long).
  int64_t kept_bytes = 0;
  ListingGuard guard(*marker);
  for (;;) {
    GetArchiveListRetMessage ret;
    if (Status st = FetchArchivePage(cfg, o, remaining, *marker, &ret); !st.ok()) return st;
    // A marker asked for before, or empty pages without end, would page for
    // ever.
    if (!ret.NextMarker.empty()) {
      switch (guard.Next(ret.DataSet.size(), ret.NextMarker)) {
        case ListingGuard::Verdict::kGoOn: break;
        case ListingGuard::Verdict::kRepeated:
          return ListingFailure("the service sent the marker \"" +
                                TermSafe(ret.NextMarker.substr(0, 200)) +
                                "\" a second time; the listing would never end");
        case ListingGuard::Verdict::kEndless: return ListingFailure(ListingGuard::EndlessText());
      }
    }
    *marker = ret.NextMarker;
    for (ArchiveInfo& a : ret.DataSet) {
      if (re && !RE2::PartialMatch(a.ArchiveName, *re)) continue;
      kept_bytes += static_cast<int64_t>(a.VaultName.size() + a.ArchiveName.size() + a.Hash.size() +
                                         a.MimeType.size()) + 64;
      if (kept_bytes > kMaxKeptBytes) {
        return ListingFailure("the archives listed take more than " +
                              std::to_string(kMaxKeptBytes >> 20) + " MiB; ask for fewer (--limit)");
      }
      kept->push_back(std::move(a));
      if (--remaining <= 0) return Status::OK();
    }
    if (marker->empty()) return Status::OK();
  }
}

// Nothing reaches standard output before every page has arrived; then the
// whole listing goes out in one piece (JSON Lines to `json_fd` with --json).
Status PrintArchives(const GetArchiveListOpts& o, int json_fd,
                     const std::vector<ArchiveInfo>& kept, const std::string& marker) {
  if (o.json) {
    JsonLines out(json_fd);
    for (const ArchiveInfo& a : kept) {
      if (Status st = out.Write(ArchiveJsonLine(a)); !st.ok()) return st;
    }
    return out.Write(NextMarkerJsonLine(marker));
  }
  std::string out;
  for (const ArchiveInfo& a : kept) {
    out += o.format.empty() ? a.String() : FormatArchiveList(o.format, a);
    out += '\n';
  }
  out += "NextMarker: " + TermSafe(marker) + "\n";
  return FdWriter(1).Write(out);
}

}  // namespace

Status getArchiveList(Command& cmd, const std::vector<std::string>& args, const Config& cfg) {
  if (!args.empty()) return RejectArgs(cmd, args);
  const GetArchiveListOpts& o = GetArchiveListOptions();
  const int json_fd = o.json ? TakeStdoutForJson() : -1;
  int64_t limit = 0;
  std::unique_ptr<RE2> re;
  if (Status st = CheckListOptions(o, &limit, &re); !st.ok()) return st;
  std::vector<ArchiveInfo> kept;
  std::string marker = o.marker;
  if (Status st = CollectArchives(cfg, o, limit, re.get(), &kept, &marker); !st.ok()) return st;
  LOG_INFOF("List At Most %d Files\n\n", limit);
  return PrintArchives(o, json_fd, kept, marker);
}

}  // namespace ostrel
