/*
 * Finds the EXIF block in the first bytes of a JPEG or PNG and turns its tags into a
 * CaptureMetadata. The signature picks the container walk, from_jpeg or from_png, which steps from
 * one length field to the next and hands the TIFF part to read_tiff. There read_ifd lists the
 * entries of IFD0 and of the EXIF sub-IFD, and find, text, iso_time and offset_text turn single
 * entries into checked values. An Entry's bytes are bounds-checked once, in read_ifd, and the
 * later reads through it rely on that.
 */
#include "vision/exif_reader.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

// The EXIF block lies in the first segments or chunks (an APP1 segment holds at most 64 KiB).
constexpr std::uint64_t kHeadBytes = 128u << 10;
// An IFD above this count is refused whole, with a problem, not cut down to it; the 16-bit count
// field could claim up to 65535.
constexpr std::size_t kMaxEntries = 1024;  // per IFD; real ones hold a few dozen

// The TIFF structure inside the EXIF block, in its byte order.
class Tiff {
   public:
    Tiff(const std::uint8_t* data, std::size_t size, bool little) : data_(data), size_(size), little_(little) {}

    // Compares by subtraction so that offset + length cannot wrap; the first test keeps size_ -
    // offset from going below zero. With size_ 100, offset 96 and length 4 pass, length 5 does
    // not.
    bool has(std::uint64_t offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    // Does not check bounds: both bytes must already be covered by has() or by an Entry that
    // read_ifd accepted.
    std::uint16_t u16(std::size_t at) const {
        return little_ ? static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8)
                       : static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
    }
    // Each half comes out of u16 in the right byte order, so only the order of the halves is left
    // to choose. Bytes 08 00 00 00 give 8 when little, 00 00 00 08 give 8 when big.
    std::uint32_t u32(std::size_t at) const {
        return little_ ? static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16
                       : static_cast<std::uint32_t>(u16(at)) << 16 | static_cast<std::uint32_t>(u16(at + 2));
    }
    const std::uint8_t* at(std::size_t offset) const { return data_ + offset; }

   private:
    // Not owned: the bytes must outlive the Tiff.
    const std::uint8_t* data_;
    std::size_t size_;
    bool little_;
};

struct Entry {
    std::uint16_t tag, type;
    // Counts values of `type`, not bytes; the size in bytes is count times type_size(type).
    std::uint32_t count;
    std::size_t value_at;  // where the value's bytes start, inline or at their offset
};

// The tags that are read, in the IFD they live in.
enum Tag : std::uint16_t {
    kMake = 0x010F,
    kModel = 0x0110,
    kOrientation = 0x0112,
    kDateTime = 0x0132,
    kExifIfd = 0x8769,
    kDateTimeOriginal = 0x9003,
    kDateTimeDigitized = 0x9004,
    kOffsetTimeOriginal = 0x9011,
    kSubSecTimeOriginal = 0x9291,
};

// Bytes of one value. A 0 makes read_ifd drop the entry, so no later lookup finds it.
std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
            return 2;
        case 4:  // LONG
            return 4;
        default:
            return 0;  // types that no read tag uses
    }
}

// The entries of the IFD at `offset`, or a problem.
std::optional<std::string> read_ifd(const Tiff& tiff, std::uint32_t offset, std::vector<Entry>& out) {
    if (!tiff.has(offset, 2)) return "an IFD offset points past the end of the EXIF block";
    const std::size_t count = tiff.u16(offset);
    if (count > kMaxEntries) return "an IFD claims " + std::to_string(count) + " entries";
    // Twelve bytes an entry: an IFD at offset 8 with 3 entries needs bytes 10 to 45. The link to
    // the next IFD behind them is not read, so it may be missing.
    if (!tiff.has(offset + 2u, count * 12u)) return "an IFD runs past the end of the EXIF block";
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = offset + 2 + i * 12;
        // An entry is tag (2 bytes), type (2), count (4) and a 4-byte field that holds the value
        // or its offset; value_at starts out as the inline case.
        Entry entry{tiff.u16(at), tiff.u16(at + 2), tiff.u32(at + 4), at + 8};
        const std::size_t unit = type_size(entry.type);
        if (unit == 0) continue;
        // Computed in 64 bits because the count comes from the file: 4294967295 LONGs are
        // 17179869180 bytes, which 32 bits would wrap to a small number that passes the bounds
        // test.
        const std::uint64_t bytes = static_cast<std::uint64_t>(entry.count) * unit;
        // One SHORT (2 bytes) stays in the entry; a date of 20 characters does not fit in 4 bytes,
        // so the field holds its offset from the TIFF header.
        if (bytes > 4) {
            entry.value_at = tiff.u32(at + 8);
            if (!tiff.has(entry.value_at, bytes)) continue;  // a value out of bounds is left unread
        }
        out.push_back(entry);
    }
    return std::nullopt;
}

// The first of duplicate tags wins. The pointer goes into the vector, so it holds only while the
// vector is left unchanged.
const Entry* find(const std::vector<Entry>& entries, std::uint16_t tag) {
    for (const Entry& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

// An ASCII value without its terminating NULs and trailing spaces; printable ASCII only.
std::optional<std::string> text(const Tiff& tiff, const Entry* entry) {
    // Accepts null so that the result of find() can be passed straight in: an absent tag and one
    // of the wrong type both give nothing.
    if (entry == nullptr || entry->type != 2) return std::nullopt;
    std::string value(reinterpret_cast<const char*>(tiff.at(entry->value_at)), entry->count);
    // Without a NUL, find() gives npos and substr keeps the whole value, so an unterminated string
    // is accepted too.
    value = value.substr(0, value.find('\0'));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    // One byte outside the range rejects the whole value; it is not dropped or replaced.
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
    if (value.empty()) return std::nullopt;
    return value;
}

bool digits(std::string_view s) {
    // Without this an empty string would pass, as the loop finds nothing to object to.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The caller checks with digits() first. Four digits at most are passed here, so the int cannot
// overflow.
int number(std::string_view s) {
    int value = 0;
    for (char c : s) value = value * 10 + (c - '0');
    return value;
}

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS", or nothing when it is not a plausible time
// (cameras without a set clock write zeros or blanks).
std::optional<std::string> iso_time(const std::string& exif) {
    // The size test comes first because the indexes after it need 19 characters. Longer values
    // pass, and what follows the seconds is cut off below.
    if (exif.size() < 19 || exif[4] != ':' || exif[7] != ':' || (exif[10] != ' ' && exif[10] != 'T') ||
        exif[13] != ':' || exif[16] != ':')
        return std::nullopt;
    const std::string_view s(exif);
    const std::string_view year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2), hour = s.substr(11, 2),
                           minute = s.substr(14, 2), second = s.substr(17, 2);
    for (std::string_view part : {year, month, day, hour, minute, second})
        if (!digits(part)) return std::nullopt;
    // A day the month has (a camera with a broken clock writes 2024:02:31) and no leap second:
    // every reader of the documents takes the time as a calendar time.
    const int y = number(year), m = number(month);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it indexes kDays.
    if (y < 1800 || m < 1 || m > 12) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February 2024 gives 28 + 1 = 29 days, so 2024:02:30 is refused; 1900 is no leap year, 2000
    // is.
    const int days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    if (number(day) < 1 || number(day) > days || number(hour) > 23 || number(minute) > 59 || number(second) > 59)
        return std::nullopt;
    std::string iso(exif.substr(0, 19));
    iso[4] = iso[7] = '-';
    iso[10] = 'T';
    return iso;
}

// "+02:00", "-05:30" or "Z"-free forms of OffsetTimeOriginal, checked.
std::optional<std::string> offset_text(const std::optional<std::string>& value) {
    // Six characters are exactly a sign, two digits, a colon and two digits, which makes the fixed
    // indexes below valid. Hours go up to 14, as the largest UTC offset in use is +14:00.
    if (!value || value->size() != 6) return std::nullopt;
    const std::string& v = *value;
    if ((v[0] != '+' && v[0] != '-') || v[3] != ':' || !digits(v.substr(1, 2)) || !digits(v.substr(4, 2)) ||
        number(v.substr(1, 2)) > 14 || number(v.substr(4, 2)) > 59)
        return std::nullopt;
    return v;
}

CaptureMetadata read_tiff(const std::uint8_t* data, std::size_t size) {
    CaptureMetadata meta;
    // The header is 8 bytes: byte order, the number 42 and the offset of IFD0. The test covers
    // both memcmp calls and the u32(4) below.
    if (size < 8) {
        meta.problem = "the EXIF block is too short";
        return meta;
    }
    bool little;
    if (std::memcmp(data, "II*\0", 4) == 0) {
        little = true;
    } else if (std::memcmp(data, "MM\0*", 4) == 0) {
        little = false;
    } else {
        meta.problem = "the EXIF block has no TIFF header";
        return meta;
    }
    const Tiff tiff(data, size, little);
    std::vector<Entry> ifd0, exif;
    if (auto problem = read_ifd(tiff, tiff.u32(4), ifd0)) {
        meta.problem = *problem;
        return meta;
    }
    // The EXIF sub-IFD is followed once; IFD chains (thumbnails) are not needed, so no loop can form.
    if (const Entry* pointer = find(ifd0, kExifIfd); pointer != nullptr && pointer->type == 4 && pointer->count == 1) {
        // If the sub-IFD is damaged, `exif` stays empty and the problem is noted, but the IFD0
        // values below are still read.
        if (auto problem = read_ifd(tiff, tiff.u32(pointer->value_at), exif)) meta.problem = *problem;
    }
    meta.make = text(tiff, find(ifd0, kMake));
    meta.model = text(tiff, find(ifd0, kModel));
    if (const Entry* o = find(ifd0, kOrientation); o != nullptr && o->type == 3 && o->count >= 1) {
        const std::uint16_t value = tiff.u16(o->value_at);
        // Any other code leaves the orientation empty, which orientation_code() in
        // image_source.cpp treats as 1.
        if (value >= 1 && value <= 8) meta.orientation = value;
    }
    std::optional<std::string> when;
    bool original = false;
    // Tried in order of preference. A value that is present but not plausible, such as a zeroed
    // DateTimeOriginal, leaves `when` empty and the next tag gets its turn.
    for (auto [entries, tag] :
         {std::pair{&exif, kDateTimeOriginal}, std::pair{&exif, kDateTimeDigitized}, std::pair{&ifd0, kDateTime}}) {
        if (auto value = text(tiff, find(*entries, tag)); value && (when = iso_time(*value))) {
            original = tag == kDateTimeOriginal;
            break;
        }
    }
    if (when) {
        // The sub-second digits and the offset belong to DateTimeOriginal; they are not added to
        // the fallbacks' times.
        if (original) {
            // The fraction goes in before the offset, as ISO 8601 wants: 2024-05-06T07:08:09, then
            // .25, then +02:00. Either one is left out on its own when it does not pass its check.
            if (auto sub = text(tiff, find(exif, kSubSecTimeOriginal)); sub && digits(*sub) && sub->size() <= 9)
                *when += "." + *sub;
            if (auto offset = offset_text(text(tiff, find(exif, kOffsetTimeOriginal)))) *when += *offset;
        }
        meta.datetime = when;
    }
    return meta;
}

// PNG lengths are big-endian whatever byte order the TIFF block inside uses. The caller makes sure
// that 4 bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

CaptureMetadata from_jpeg(const std::uint8_t* data, std::size_t size) {
    // Past the two-byte start marker, which read_capture_metadata has checked.
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) break;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill bytes
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // image data: the metadata is over
        const std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
        // The length counts its own two bytes; a smaller one would make body_size wrap to a huge
        // number.
        if (length < 2) break;
        const std::size_t body = at + 4, body_size = length - 2;
        // APP1 segments with other contents, such as XMP, fail the comparison and are stepped
        // over.
        if (marker == 0xE1 && body_size >= 6 && body + 6 <= size && std::memcmp(data + body, "Exif\0\0", 6) == 0) {
            if (body + body_size > size) {
                CaptureMetadata meta;
                meta.problem = "the EXIF segment is cut short";
                return meta;
            }
            return read_tiff(data + body + 6, body_size - 6);
        }
        // A segment at 2 with length 16 has its body at 6, 14 bytes long, so the next marker is at
        // 20. A length past the end just ends the loop.
        at = body + body_size;
    }
    return {};  // no EXIF: nothing to say
}

CaptureMetadata from_png(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 8;
    // 12 bytes are the smallest chunk: length, type and CRC around no data.
    while (at + 12 <= size) {
        const std::uint32_t length = be32(data + at);
        const std::uint8_t* type = data + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        // Subtracting is fine because the loop condition keeps size - at at 12 or more, while
        // adding a length from the file might overflow.
        if (length > size - at - 12) {
            if (std::memcmp(type, "eXIf", 4) == 0) {
                CaptureMetadata meta;
                meta.problem = "the eXIf chunk is cut short";
                return meta;
            }
            break;
        }
        // Unlike the JPEG segment, the chunk starts directly with the TIFF header, so no prefix is
        // skipped. The CRC is not checked.
        if (std::memcmp(type, "eXIf", 4) == 0) return read_tiff(data + at + 8, length);
        at += 12 + static_cast<std::size_t>(length);
    }
    return {};
}

}  // namespace

// Any other format gives empty metadata without a problem, so no warning is logged for it.
CaptureMetadata read_capture_metadata(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return from_jpeg(data, size);
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(data, png, 8) == 0) return from_png(data, size);
    return {};
}

Result<CaptureMetadata> read_capture_metadata(const std::filesystem::path& path) {
    std::vector<std::uint8_t> head;
    auto read = files::read_file(
        path, kHeadBytes,
        [&](std::size_t n) {
            head.resize(n);
            return head.data();
        },
        files::Beyond::ReadTheStart);
    // A failed read is the one error this overload returns; damaged EXIF still gives a value, with
    // `problem` set.
    if (!read) return fail(EngineError::io(read.error().message()));
    return capture_metadata_of_file(head.data(), *read, path);
}

CaptureMetadata capture_metadata_of_file(const std::uint8_t* data, std::size_t size,
                                         const std::filesystem::path& path) {
    CaptureMetadata meta = read_capture_metadata(data, size);
    if (meta.problem)
        log::warn("velmora_engine::image",
                  "the EXIF of " + path.string() + " cannot be read (" + *meta.problem + "); no capture time");
    return meta;
}

}  // namespace velmora
