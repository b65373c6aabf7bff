/*
 * Sets up spdlog's default logger so that error records are appended to a file, one line each with
 * time, level and text. open_error_log has to run before log_error_record for a record to reach
 * that file, since the two share nothing but the default logger.
 */
#include "core/disk/error_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace {

// Debian's compiled spdlog ignores the level-name macros, so a flag of our own writes "ERROR".
class level_name_flag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&,
        spdlog::memory_buf_t& destination) override
    {
        std::string_view name = convert_level_to_name(message.level);
        destination.append(name.data(), name.data() + name.size());
    }

    // spdlog copies a formatter together with its custom flags, so each flag must be able to
    // produce another of itself.
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<level_name_flag>();
    }

private:
    static std::string_view convert_level_to_name(spdlog::level::level_enum level)
    {
        switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
        }
    }
};

}

void open_error_log(const std::filesystem::path& file)
{
    // False means that an existing log is continued rather than emptied.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added before the pattern is set, because spdlog looks up custom flags while it
    // parses the pattern; "%*" would otherwise not reach level_name_flag.
    formatter->add_flag<level_name_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("download_errors", std::move(sink));
    logger->set_level(spdlog::level::err);
    // Each record reaches the file at once, so the log can be read while the program runs.
    logger->flush_on(spdlog::level::err);
    spdlog::set_default_logger(std::move(logger));
}

// The record is passed as an argument, not as the format, so that braces in it, as in "{id}", are
// written as they are.
void log_error_record(const std::string& record) { spdlog::error("{}", record); }
