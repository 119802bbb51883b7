/*
 * Decides whether an input can be played and records what is known of its streams, or gives an
 * error text. CheckInput sorts the input by LooksLikeUrl: a URL goes through the syntax checks of
 * CheckUrl, a path through the file type checks of CheckFile, and both then meet in Probe, which
 * opens the input with libavformat. A qvmc URL stops after the syntax checks, so its stream fields
 * keep their defaults. A failed check returns at once, with its own text in *error.
 */
#include "tools/mmr-play/input_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::play {
namespace {

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7f can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool CheckUrl(const std::string& url, std::string* error) {
    const size_t sep = url.find("://");
    const std::string scheme = Lower(url.substr(0, sep));
    // The schemes a player in a session hands to the graph: the protocols the URL source
    // filter is named for, and http for the platform's own network source.
    static const char* const kSchemes[] = {"http", "https", "ftp", "qvmc"};
    if (std::find_if(std::begin(kSchemes), std::end(kSchemes),
                     [&](const char* s) { return scheme == s; }) == std::end(kSchemes)) {
        *error =
            "not a URL mmr-play can open: scheme '" + scheme + "' (http, https, ftp and qvmc are)";
        return false;
    }
    const std::string rest = url.substr(sep + 3);
    // With no slash, question mark or hash, find_first_of returns npos and the whole rest is the
    // authority.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is the separator, so one inside the user part does not cut the host short.
    const size_t at = authority.rfind('@');
    std::string host = authority.substr(at == std::string::npos ? 0 : at + 1);
    // Brackets keep the colons of an IPv6 address apart from the one before the port: [::1]:80
    // gives the host ::1. Without brackets the host ends at the first colon.
    if (!host.empty() && host[0] == '[') {
        if (host.find(']') == std::string::npos) {
            *error = "not a valid URL: unclosed '[' in the host of " + url;
            return false;
        }
        host = host.substr(1, host.find(']') - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) {
        *error = "not a valid URL: no host in " + url;
        return false;
    }
    // As unsigned char, bytes above 0x7f pass; as negative chars they would compare below the
    // space and be refused.
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f) {
            *error = "not a valid URL: it holds a space or control character";
            return false;
        }
    }
    // The search starts after the user part, so the colon between a name and a password is not
    // taken for the port's.
    const size_t colon = authority.find(':', at == std::string::npos ? 0 : at + 1);
    if (colon != std::string::npos && authority[0] != '[') {
        const std::string port = authority.substr(colon + 1);
        // The length and digit tests must come before std::stoi: five digits at most fit an int,
        // and an empty or non-numeric text would make it throw. 00000 and 65536 get as far as the
        // range test and fail there.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(),
                         [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(port) == 0 || std::stoi(port) > 65535) {
            *error = "not a valid URL: bad port '" + port + "' in " + url;
            return false;
        }
    }
    return true;
}

// Reads the streams' types, sizes and the duration with libavformat; a URL is fetched with
// bounded waits.
bool Probe(const std::string& name, InputInfo* info, std::string* error) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rw_timeout", "10000000", 0);  // microseconds
    AVFormatContext* raw = nullptr;
    // On failure libavformat frees the context itself, so raw gets an owner only after success.
    // The options left unused stay in the dictionary, which is freed either way.
    int err = avformat_open_input(&raw, name.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) {
        *error = name + ": cannot be read as media: " + mmr::media::AvErrorText(err);
        return false;
    }
    mmr::media::FormatContextPtr fmt(raw);
    err = avformat_find_stream_info(fmt.get(), nullptr);
    if (err < 0) {
        *error = name + ": cannot be read as media: " + mmr::media::AvErrorText(err);
        return false;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* s = fmt->streams[i];
        const AVCodecParameters* p = s->codecpar;
        // The first stream of each kind is the one described; later ones do not overwrite it.
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && !info->has_video) {
            info->has_video = true;
            info->width = p->width;
            info->height = p->height;
            // A rate with a zero denominator is unknown and is reported as 0 rather than divided.
            info->fps = s->avg_frame_rate.den > 0 ? av_q2d(s->avg_frame_rate) : 0;
            info->video_codec = avcodec_get_name(p->codec_id);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && !info->has_audio) {
            info->has_audio = true;
            info->audio_codec = avcodec_get_name(p->codec_id);
        }
    }
    if (!info->has_video && !info->has_audio) {
        *error = name + ": cannot be read as media: it holds no audio or video stream";
        return false;
    }
    // libavformat counts microseconds here, so 2.5 s goes from 2500000 to 25000000 units of 100
    // ns. An unknown duration is negative and leaves the field at 0.
    if (fmt->duration > 0)
        info->duration = av_rescale(fmt->duration, 10000000, AV_TIME_BASE);
    return true;
}

bool CheckFile(const std::string& path, InputInfo* info, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a directory, not a media file";
        return false;
    }
    // Without O_NONBLOCK a FIFO would hold the open until someone writes to it; what was
    // opened is what is judged, not what the name held a moment before.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    // This overwrites the result of stat, so the type and size tests below see the file that was
    // opened.
    const bool opened = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!opened || !S_ISREG(st.st_mode)) {
        const char* kind = !opened                                      ? "cannot be examined"
                           : S_ISFIFO(st.st_mode)                       ? "is a FIFO"
                           : S_ISSOCK(st.st_mode)                       ? "is a socket"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "is a device"
                                                                        : "is not a regular file";
        *error = path + ": " + kind + ", not a media file (mmr-play plays regular files and URLs)";
        return false;
    }
    if (st.st_size == 0) {
        *error = path + ": cannot be read as media: the file is empty";
        return false;
    }

    return Probe(path, info, error);
}

}  // namespace

bool LooksLikeUrl(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0)
        return false;
    return std::all_of(text.begin(), text.begin() + static_cast<long>(sep), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool CheckInput(const std::string& input, InputInfo* info, std::string* error) {
    *info = InputInfo{};
    info->name = input;
    if (LooksLikeUrl(input)) {
        info->is_url = true;
        if (!CheckUrl(input, error))
            return false;
        // What libavformat reaches is looked at first, so that a URL nobody serves is
        // refused with its cause; the player's own protocol is the client's to open.
        const std::string scheme = Lower(input.substr(0, input.find("://")));
        return scheme == "qvmc" || Probe(input, info, error);
    }
    return CheckFile(input, info, error);
}

}  // namespace mmr::play
