// The service's JSON replies: the two reply headers (CommonMessage of the
// management API, ProxyMessage of the data proxy), the description records
// VaultInfo and ArchiveInfo with their text forms, and every reply record
// built on them.
//
// Decoding (DecodeReply): the body must be one JSON object (white space
// around it allowed). Each key fills the field whose JSON key matches it
// exactly or, failing that, without regard to letter case; later keys
// overwrite earlier ones; unknown keys are ignored; absent or null keys leave
// the field empty or zero. An embedded record's keys are read at the same
// level. A value that does not fit its field (a text for an integer, a
// fraction or out-of-range number for an integer, a number for a text), a
// body that is empty, not JSON, not an object, or followed by anything else,
// is a decoding failure whose text says what was wrong; fields read before
// the failure may be set. A body longer than kMaxReplyBytes, or nested deeper
// than kMaxReplyDepth, fails before it is decoded: what the service sends
// never sets how much memory or time a decode takes.
//
// Encoding (ReplyJSON) writes every field under its JSON key, in the order
// of the tables; the emulator answers with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace ostrel {

// The largest JSON reply taken (the HTTP layer stops reading at it too) and
// the deepest nesting of arrays and objects decoded; the records themselves
// nest three levels.
inline constexpr int64_t kMaxReplyBytes = 64ll << 20;
inline constexpr int kMaxReplyDepth = 256;

// Management API reply header.
struct CommonMessage {
  int64_t RetCode = 0;  // "RetCode"; 0 is success
  std::string ErrMsg;   // "Message"; decoded terminal-safe (base/term_text.h)
};

// Data proxy reply header. The session id the commands log is the reply's
// "X-SessionId" header, not this field.
struct ProxyMessage {
  int64_t RetCode = 0;    // "RetCode"
  std::string ErrMsg;     // "ErrMsg"; decoded terminal-safe (base/term_text.h)
  std::string SessionId;  // "SessionId"
};

struct VaultInfo {
  std::string VaultName;   // "VaultName"
  std::string VaultId;     // "VaultId"
  int64_t CreateTime = 0;  // "CreateTime", Unix seconds
  int64_t ModifyTime = 0;  // "ModifyTime", Unix seconds
  // "{\n\tVaultName:  %s\n\tVaultId:    %s\n\tCreated:     %d\n\tModified:    %d\n"
  // (no closing brace); the texts terminal-safe (base/term_text.h).
  std::string String() const;
};

struct ArchiveInfo {
  std::string VaultName;    // "VaultName"
  std::string ArchiveName;  // "ArchiveName"
  std::string Hash;         // "Hash"
  std::string MimeType;     // "MimeType"
  int64_t Size = 0;         // "Size", bytes
  int64_t CreateTime = 0;   // "CreateTime"
  int64_t ModifyTime = 0;   // "ModifyTime"
  // "{\n\tVaultName:    %s\n\tKey:          %s\n\tHash:         %s\n"
  // "\tMimeType:     %s\n\tSize:         %d\n\tCreated:      %d\n"
  // "\tModified:     %d\n}\n"; the texts terminal-safe (base/term_text.h).
  std::string String() const;
};

struct CreateVaultRetMessage : CommonMessage, VaultInfo {};
struct DeleteVaultRetMessage : CommonMessage {};
struct DescribeVaultRetMessage : CommonMessage {
  std::vector<VaultInfo> DataSet;  // "DataSet"
};

struct ActivateArchiveRetMessage : ProxyMessage {};
struct DeleteArchiveRetMessage : ProxyMessage {};
struct DownloadRetMessage : ProxyMessage {};
struct PutArchiveRetMessage : ProxyMessage {};
struct MultiUploadRetMessage : ProxyMessage {};

struct MinitRetMessage : ProxyMessage {
  std::string UploadId;  // "UploadId"
  int64_t BlkSize = 0;   // "BlkSize"
  std::string Vault;     // "Vault"
};

struct FinishRetMessage : ProxyMessage {
  std::string Etag;         // "Etag"
  std::string Vault;        // "Vault"
  std::string Archive;      // "Archive"
  int64_t ArchiveSize = 0;  // "ArchiveSize"
};

struct GetArchiveListRetMessage : ProxyMessage {
  std::string VaultName;             // "VaultName"
  std::string VaultId;               // "VaultId"
  std::string NextMarker;            // "NextMarker"
  std::vector<ArchiveInfo> DataSet;  // "DataSet"
};

// Decodes `body` into *out by the rules above. *out should start zeroed.
Status DecodeReply(std::string_view body, CommonMessage* out);
Status DecodeReply(std::string_view body, ProxyMessage* out);
Status DecodeReply(std::string_view body, VaultInfo* out);
Status DecodeReply(std::string_view body, ArchiveInfo* out);
Status DecodeReply(std::string_view body, CreateVaultRetMessage* out);
Status DecodeReply(std::string_view body, DeleteVaultRetMessage* out);
Status DecodeReply(std::string_view body, DescribeVaultRetMessage* out);
Status DecodeReply(std::string_view body, ActivateArchiveRetMessage* out);
Status DecodeReply(std::string_view body, DeleteArchiveRetMessage* out);
Status DecodeReply(std::string_view body, DownloadRetMessage* out);
Status DecodeReply(std::string_view body, PutArchiveRetMessage* out);
Status DecodeReply(std::string_view body, MultiUploadRetMessage* out);
Status DecodeReply(std::string_view body, MinitRetMessage* out);
Status DecodeReply(std::string_view body, FinishRetMessage* out);
Status DecodeReply(std::string_view body, GetArchiveListRetMessage* out);

// What a failure reply says, for its error line: "status N: " and the
// reply's message (its "ErrMsg" or "Message" member, letter case aside) when
// the body is a JSON object carrying a non-empty one, otherwise the body's
// first 200 bytes ("an empty body" when there are none); escaped for a
// terminal (TermSafe).
std::string ReplyFailureText(int status, std::string_view body);

// The JSON text of a record, every field under its key, in table order.
std::string ReplyJSON(const CommonMessage& m);
std::string ReplyJSON(const ProxyMessage& m);
std::string ReplyJSON(const VaultInfo& m);
std::string ReplyJSON(const ArchiveInfo& m);
std::string ReplyJSON(const CreateVaultRetMessage& m);
std::string ReplyJSON(const DeleteVaultRetMessage& m);
std::string ReplyJSON(const DescribeVaultRetMessage& m);
std::string ReplyJSON(const MinitRetMessage& m);
std::string ReplyJSON(const FinishRetMessage& m);
std::string ReplyJSON(const GetArchiveListRetMessage& m);

}  // namespace ostrel
