#include "web/pictures.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/content_converters.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "web/request_params.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
constexpr size_t kOutFormMax = 100;
constexpr const char* kConversionFailed = "Picture conversion failed";
constexpr const char* kTooLarge = "Picture is too large for selected output format";
constexpr const char* kTooWide = "Picture is too large (wide) for selected output format";
constexpr const char* kWidthNotMultipleOf8 =
    "Picture images must have a width size that is a multiple of 8 (example: 8, 16, 24, 32, "
    "40, etc.)";
// The OTA bitmap length is carried in two octets.
constexpr size_t kNokiaBitmapMax = 0xFFFF;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string HexByte(unsigned value) {
  return StringPrintf("%02X", value & 0xFF);
}

struct FormatSignature {
  PictureFormat format;
  std::string_view bytes;
  std::string_view hex;
  std::string_view extension;
};
constexpr FormatSignature kSignatures[] = {
    {PictureFormat::kJpeg, "\xFF\xD8\xFF", "FFD8FF", ".jpg"},
    {PictureFormat::kGif, "GIF", "474946", ".gif"},
    {PictureFormat::kPng, "\x89PNG", "89504E47", ".png"},
    {PictureFormat::kBmp, "BM", "424D", ".bmp"},
};

std::string FailurePage(bool browser, std::string_view failure) {
  return ContentErrorPage(browser, kConversionFailed, failure, failure);
}

// The bitmap of the image, made in the TEMP directory and removed again;
// failure holds the reason when there is none.
std::optional<std::string> MakeBitmap(const std::string& image, PictureFormat format,
                                      const PictureTools& tools, unsigned& width, unsigned& height,
                                      std::string& failure) {
  const std::string dir = UploadDirectory();
  platform::EnsureDirectory(dir);
  // The tools work on names of our own making, never on one from the request.
  std::optional<std::string> image_path =
      CreateUniqueFile(dir, PictureExtension(format).substr(1), image);
  if (!image_path) {
    failure = kConversionFailed;
    return std::nullopt;
  }
  const std::string bitmap_path = image_path->substr(0, image_path->rfind('.')) + ".otb";
  width = height = 0;
  if (tools.measure) tools.measure(*image_path, width, height);
  std::optional<std::string> bitmap;
  if (width == 0 || height == 0 || width % 8 != 0) {
    failure = kWidthNotMultipleOf8;
  } else {
    if (tools.to_bitmap) tools.to_bitmap(*image_path, bitmap_path);
    if (std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(bitmap_path)) {
      const std::optional<uint64_t> size = file->Size();
      if (size && *size > kMaxPictureBitmapBytes) {
        failure = kTooLarge;
      } else {
        bitmap = file->ReadWhole(kMaxPictureBitmapBytes);
      }
    }
    if (failure.empty() && (!bitmap || bitmap->empty())) {
      failure = kConversionFailed;
      bitmap.reset();
    }
  }
  platform::DeleteFileShared(*image_path);
  platform::DeleteFileShared(bitmap_path);
  return failure.empty() ? bitmap : std::nullopt;
}

ContentOutcome MmsForm(const WebRequest& request, const Submission& s, const SmsSettings& settings,
                       const std::string& image, const std::string& name) {
  MmsHandOver h;
  h.request = MmsRequestStart(s);
  if (!s.text.empty()) h.request += "&MMSTEXT=" + UrlEncodeValue(s.text);
  h.request += "&MMSSUBJECT=Picture%20Delivery&MMSWAPPUSH=Yes";
  std::string file = name;
  if (std::optional<std::string> path = WriteTempContentFile(name, image)) {
    h.files.push_back(*path);
    file = std::string(FileBaseName(*path));
  }
  h.request += MmsRequestEnd(request, s, settings, file);
  ContentOutcome out;
  out.mms = std::move(h);
  return out;
}

SmartMessage PictureMessage(size_t parts) {
  SmartMessage m;
  m.web_type_word = "PictureMessage";
  m.account_type_word = "PictureMessaage";
  m.pid = 0;
  m.dcs = Gateway().settings.binary_dcs;
  m.parts = parts;
  m.admit_binary = true;
  m.admit_udh = "060504158A0000";
  return m;
}

ContentOutcome EmsForm(const WebRequest& request, const Submission& s, const SmsSettings& settings,
                       std::string bitmap, unsigned width, unsigned height) {
  ContentOutcome out;
  const size_t header = (width > 255 || height > 255) ? 6 : 4;
  if (bitmap.size() < header || bitmap.size() - header != size_t{width / 8} * height) {
    out.page = FailurePage(s.who.browser, "Picture conversion failed - size error");
    return out;
  }
  bitmap.erase(0, header);
  auto plan = std::make_shared<const EmsPicture>(
      PlanEmsPicture(std::move(bitmap), width, height, MaxFragmentCount()));
  if (!plan->error.empty()) {
    out.page = FailurePage(s.who.browser, plan->error);
    return out;
  }
  SmartMessage m = PictureMessage(plan->parts);
  m.part = [plan](uint8_t reference, size_t index, std::string& udh, std::string& data) {
    plan->Part(reference, index, udh, data);
  };
  return SubmitSmartMessage(request, s, settings, m);
}

ContentOutcome NokiaForm(const WebRequest& request, const Submission& s,
                         const SmsSettings& settings, const std::string& bitmap) {
  ContentOutcome out;
  if (bitmap.size() > kNokiaBitmapMax) {
    out.page = FailurePage(s.who.browser, kTooLarge);
    return out;
  }
  auto octets = std::make_shared<const std::string>(NokiaPictureMessage(bitmap));
  const size_t parts = NokiaPictureParts(octets->size());
  if (parts > MaxFragmentCount()) {
    out.page = FailurePage(s.who.browser, kTooLarge);
    return out;
  }
  SmartMessage m = PictureMessage(parts);
  m.part = [octets, parts](uint8_t reference, size_t index, std::string& udh, std::string& data) {
    if (parts == 1) {
      udh = "060504158A158A";
      data = BytesToHex(*octets);
      return;
    }
    udh = "0B0504158A158A0003" + HexByte(reference) + HexByte(static_cast<unsigned>(parts)) +
          HexByte(static_cast<unsigned>(index + 1));
    data = BytesToHex(std::string_view(*octets).substr(std::min(octets->size(), index * 128), 128));
  };
  return SubmitSmartMessage(request, s, settings, m);
}

}  // namespace

PictureFormat DetectPictureFormat(std::string_view data) {
  for (const FormatSignature& f : kSignatures) {
    if (data.starts_with(f.bytes)) return f.format;
  }
  return PictureFormat::kUnknown;
}

bool IsHexPictureText(std::string_view data) {
  return std::any_of(std::begin(kSignatures), std::end(kSignatures),
                     [&](const FormatSignature& f) { return StartsWithNoCase(data, f.hex); });
}

std::string_view PictureExtension(PictureFormat format) {
  for (const FormatSignature& f : kSignatures) {
    if (f.format == format) return f.extension;
  }
  return {};
}

PictureOut ParsePictureOut(std::string_view value) {
  if (StartsWithNoCase(value, "Nokia")) return PictureOut::kNokia;
  if (StartsWithNoCase(value, "EMS")) return PictureOut::kEms;
  return PictureOut::kMms;
}

EmsPicture PlanEmsPicture(std::string bitmap, unsigned width, unsigned height, size_t max_parts) {
  EmsPicture p;
  p.width_octets = width / 8;
  p.height = height;
  if (p.width_octets == 0 || height == 0 || bitmap.size() != size_t{p.width_octets} * height) {
    p.error = "Picture conversion failed - size error";
    return p;
  }
  if (bitmap.size() <= 134) {
    p.parts = 1;
    p.first_width = p.later_width = p.last_width = p.width_octets;
  } else {
    p.first_width = 126 / height;
    p.later_width = 129 / height;
    // A first part without a column would carry an empty picture.
    if (p.later_width == 0 || p.first_width == 0) {
      p.error = kTooWide;
      return p;
    }
    const unsigned rest = p.width_octets - std::min(p.first_width, p.width_octets);
    p.parts = (rest + p.later_width - 1) / p.later_width + 1;
    if (p.parts > max_parts) {
      p.error = kTooLarge;
      p.parts = 0;
      return p;
    }
    p.last_width = rest % p.later_width == 0 ? p.later_width : rest % p.later_width;
  }
  p.bitmap = std::move(bitmap);
  return p;
}

void EmsPicture::Part(uint8_t reference, size_t index, std::string& udh, std::string& data) const {
  udh.clear();
  data.clear();
  if (index >= parts || !error.empty() || bitmap.size() != size_t{width_octets} * height) return;
  if (parts == 1) {
    const unsigned size = width_octets * height;
    udh = HexByte(size + 5) + "12" + HexByte(size + 3) + "00" + HexByte(width_octets) +
          HexByte(height);
    data = BytesToHex(bitmap);
    return;
  }
  const unsigned w = index == 0 ? first_width : index + 1 == parts ? last_width : later_width;
  const unsigned offset =
      index == 0 ? 0 : first_width + static_cast<unsigned>(index - 1) * later_width;
  const unsigned size = w * height;
  udh = HexByte(size + (index == 0 ? 13 : 10)) + "0003" + HexByte(reference) +
        HexByte(static_cast<unsigned>(parts)) + HexByte(static_cast<unsigned>(index + 1));
  if (index == 0) udh += "1301" + HexByte(static_cast<unsigned>(parts));
  udh += "12" + HexByte(size + 3) + "00" + HexByte(w) + HexByte(height);
  for (unsigned row = 0; row < height; ++row) {
    const size_t at = std::min(bitmap.size(), size_t{row} * width_octets + offset);
    udh += BytesToHex(std::string_view(bitmap).substr(at, w));
  }
}

std::string NokiaPictureMessage(std::string_view ota_bitmap) {
  std::string m("\x30\x00\x00\x00\x02", 5);
  m.push_back(static_cast<char>((ota_bitmap.size() >> 8) & 0xFF));
  m.push_back(static_cast<char>(ota_bitmap.size() & 0xFF));
  m.append(ota_bitmap);
  return m;
}

size_t NokiaPictureParts(size_t octets) {
  return octets <= 133 ? 1 : (octets + 127) / 128;
}

PictureTools PictureTools::Gateway() {
  PictureTools tools;
  tools.fetch = FetchForRequester;
  tools.measure = [](const std::string& path, unsigned& width, unsigned& height) {
    GetImageAttributes(path, "", width, height);
  };
  tools.to_bitmap = [](const std::string& image, const std::string& bitmap) {
    ConvertImage(image, "", bitmap, false, 0, 0);
  };
  return tools;
}

ContentOutcome SubmitPicture(const WebRequest& request, const Submission& s,
                             const SmsSettings& settings, const PictureTools& tools) {
  SubmittedContent content =
      ReadSubmittedContent(request, "PictureMessageDataText", "PictureMessageDataFile",
                           "PictureMessageDataURL", tools.fetch, s.who);
  ContentOutcome out;
  out.page = UnfetchedContentPage(s.who.browser, content);
  if (!out.page.empty()) return out;
  std::string image = std::move(content.data);
  if (IsHexPictureText(image)) image = HexTextToBytes(image);
  const PictureFormat format = DetectPictureFormat(image);
  if (format == PictureFormat::kUnknown) {
    out.page = ContentErrorPage(s.who.browser, "Invalid Picture Data",
                                "Error:  Unable to determine format of image data", "");
    return out;
  }
  static std::atomic<unsigned> counter{0};
  std::string name = content.file_name.empty() ? NextDefaultName("picture", counter)
                                               : CleanContentFileName(content.file_name);
  name = name.substr(0, name.find('.')) + std::string(PictureExtension(format));

  const PictureOut form = ParsePictureOut(RequestValue(request, "PictureMessageOut", kOutFormMax));
  if (form == PictureOut::kMms) return MmsForm(request, s, settings, image, name);

  unsigned width = 0;
  unsigned height = 0;
  std::string failure;
  std::optional<std::string> bitmap = MakeBitmap(image, format, tools, width, height, failure);
  if (!bitmap) {
    WriteDebugLog(kLogName, "Picture message: " + failure);
    out.page = FailurePage(s.who.browser, failure);
    return out;
  }
  if (form == PictureOut::kEms)
    return EmsForm(request, s, settings, std::move(*bitmap), width, height);
  return NokiaForm(request, s, settings, *bitmap);
}

}  // namespace gw
