// Mask splitting and merging, scanned from the end as a DOS path is.
#include "welpo/filemask.h"

#include "text/utf8.h"

namespace welpo {

namespace {

constexpr std::string_view kZipExt = ".ZIP";

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A position where a "." or ".." starts a directory component: the start of
// the text, after a separator, or after a drive's ":".
bool starts_component(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  if (is_separator(text[pos - 1])) return true;
  return pos == 2 && text[1] == ':';
}

bool is_directory_reference(std::string_view text, std::size_t pos) {
  if (starts_component(text, pos)) return true;
  return text[pos - 1] == '.' && starts_component(text, pos - 1);
}

// Keeps the first `count` characters: a cut inside a UTF-8 sequence would
// show a broken character, or none at all.
void cut(std::string& part, std::size_t count) {
  part.resize(text::utf8_prefix_size(part, count));
}

}  // namespace

MaskParts fnsplit(std::string_view path, Cuts cuts) {
  MaskParts parts;
  std::size_t skip = path.find_first_not_of(' ');
  std::string_view text = skip == std::string_view::npos ? std::string_view{} : path.substr(skip);

  bool name_taken = false, ext_taken = false;
  std::size_t end = text.size();  // the text not yet cut off is [0, end)
  for (std::size_t pos = text.size(); pos-- > 0;) {
    char c = text[pos];
    if (c == ':' && pos == 1) {
      parts.drive = std::string(text.substr(0, 2));
      (name_taken ? parts.dir : parts.file) = std::string(text.substr(2, end - 2));
      break;
    }
    if (!name_taken) {
      if (c == '.') {
        if (pos + 1 == end && is_directory_reference(text, pos)) {
          name_taken = true;
        } else if (!ext_taken) {
          parts.ext = std::string(text.substr(pos, end - pos));
          end = pos;
          ext_taken = true;
        }
      } else if (is_separator(c)) {
        parts.file = std::string(text.substr(pos + 1, end - pos - 1));
        end = pos + 1;
        name_taken = true;
      }
    }
    if (pos == 0) {
      (name_taken ? parts.dir : parts.file) = std::string(text.substr(0, end));
    }
  }
  if (cuts == Cuts::kShown) {
    cut(parts.file, kMaxFile);
    cut(parts.ext, kMaxExt);
  }
  return parts;
}

std::string fnmerge(const MaskParts& parts) {
  std::string path;
  if (!parts.drive.empty()) {
    path += parts.drive[0];
    path += ':';
  }
  if (!parts.dir.empty()) {
    path += parts.dir;
    if (!is_separator(parts.dir.back())) path += '\\';
  }
  path += parts.file;
  path += parts.ext;
  return path;
}

MaskParts normalise(std::string_view mask, Cuts cuts) {
  MaskParts parts = fnsplit(mask, cuts);
  if (parts.file.empty()) parts.file.assign(1, '*');
  parts.ext.assign(kZipExt);
  return parts;
}

SearchPatterns search_patterns(std::string_view mask) {
  const MaskParts typed = fnsplit(mask, Cuts::kNone);
  const MaskParts design = normalise(mask, Cuts::kNone);
  std::string design_name = design.file + design.ext;
  // A lone "." ends a name without giving it an extension.
  const std::string_view ext = std::string_view(typed.ext).substr(typed.ext.empty() ? 0 : 1);
  if (ext.empty() || strupr(ext) == "ZIP") return {{std::move(design_name)}, {}};
  std::string typed_name = typed.file + typed.ext + ".zip";
  if (ext.find_first_not_of("*?") == std::string_view::npos) {
    return {{std::move(design_name), std::move(typed_name)}, {}};
  }
  return {{std::move(typed_name)}, {std::move(design_name)}};
}

std::string strupr(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string shown_name(std::string_view name) { return text::shown_text(name); }

}  // namespace welpo
