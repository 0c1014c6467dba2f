// The crash reporter's C interface, as a small layer of our own: options,
// init and close. Once started it catches fatal signals in the process and
// writes one small report per crash (signal, release, environment) into
// "<database>/pending", then lets the signal end the process as before.
// Reports stay in the database folder; nothing is uploaded.
#pragma once

#include <string>

#include <wchar.h>

extern "C" {

typedef struct sentry_options_s sentry_options_t;

sentry_options_t* sentry_options_new(void);
void sentry_options_free(sentry_options_t* options);
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_set_environment(sentry_options_t* options, const char* environment);
void sentry_options_set_handler_pathw(sentry_options_t* options, const wchar_t* path);
void sentry_options_set_database_pathw(sentry_options_t* options, const wchar_t* path);
// Takes the options (freed here); 0 on success. Fails when the database
// folder or its "pending" folder cannot be made, or is not a folder of the
// user's own (a link, another user's); one of the user's own is made
// owner-only. A report is always a new file: a name already there (a link
// someone planted, an earlier report) is never written through.
int sentry_init(sentry_options_t* options);
// Stops catching crashes; 0 on success.
int sentry_close(void);

}  // extern "C"

namespace pelora::platform::crash_reporter {

// What the last sentry_init was given, and whether reporting runs.
struct Options {
  std::string dsn, release, environment;
  std::wstring handler_path, database_path;
};
bool Running();
Options LastInitOptions();
// The folder of pending reports: "<database>/pending".
std::wstring PendingFolder();

}  // namespace pelora::platform::crash_reporter
