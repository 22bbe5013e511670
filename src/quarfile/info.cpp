/*
 * Turns a quarantine record into JSON text and back. Both encoders share one writer and differ
 * only in layout, so they carry the same members, and decode_record looks up the same keys to fill
 * an Info again.
 */
#include "lib/json_text.hpp"
#include "quarfile/quarfile.hpp"

namespace quarfile {

namespace {

using Writer = lib::json::ObjectWriter;

// A key added or renamed here needs the same change in decode_record, or the value is lost on the
// way back.
std::string write(const Info& info, Writer::Style style) {
  Writer w(style);
  w.add("name", info.Name)
      .add("file_path", info.FilePath)
      .add("quar_path", info.QuarPath)
      .add("quar_info", info.QuarInfo)
      .add("size", info.Size)
      .add("perm", info.Perm)
      .add("uid", info.UID)
      .add("gid", info.GID)
      .add("user", info.User)
      .add("group", info.Group)
      .add("md5", info.Md5)
      .add("malware", info.Malware);
  return w.finish();
}

}  // namespace

std::string encode_record(const Info& info) {
  return write(info, Writer::Style::indented);
}

std::string to_compact_json(const Info& info) {
  return write(info, Writer::Style::compact);
}

lib::Status decode_record(std::string_view text, Info& info) {
  auto object = lib::json::parse_object(text);
  if (!object) {
    return object.error();
  }
  // The list takes its type from the first pair, so these members must all be strings; perm is
  // among them because it is kept as text.
  for (const auto& [key, field] : {std::pair{"name", &info.Name},
                                   {"file_path", &info.FilePath},
                                   {"quar_path", &info.QuarPath},
                                   {"quar_info", &info.QuarInfo},
                                   {"perm", &info.Perm},
                                   {"user", &info.User},
                                   {"group", &info.Group},
                                   {"md5", &info.Md5},
                                   {"malware", &info.Malware}}) {
    // The first failure returns at once, and members decoded before it keep their new values in
    // info.
    TRY(lib::json::decode_member(*object, "Info", key, *field));
  }
  for (const auto& [key, field] :
       {std::pair{"size", &info.Size}, {"uid", &info.UID}, {"gid", &info.GID}}) {
    TRY(lib::json::decode_member(*object, "Info", key, *field));
  }
  return lib::Status::ok();
}

}  // namespace quarfile
