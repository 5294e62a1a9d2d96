// The environment variables that hold the host's settings (host/embed.h
// says what each holds and what it defaults to). The host layer reads them;
// a program that embeds it hands its own settings on in them and names them
// in its help. Macros, so that a help text can hold one as a literal.
#pragma once

#define HOST_PREFS_VARIABLE "VELK_PREFS"
#define HOST_LOCAL_ROOT_VARIABLE "VELK_LOCAL_ROOT"
#define HOST_USER_ROOT_VARIABLE "VELK_USER_ROOT"
#define HOST_AU_REGISTRY_VARIABLE "VELK_AU_REGISTRY"
#define HOST_APP_VARIABLE "VELK_APP"
#define HOST_RUNTIME_DIR_VARIABLE "VELK_RUNTIME_DIR"
#define HOST_TRANSLATIONS_VARIABLE "VELK_TRANSLATIONS"

// The folder of the preferences folder that presents the Linux plug-in
// folders as the local and user domains: its "local" and "user" folders are
// the roots when none is set. The embedding program (velkhost) keeps it in
// step with what is installed.
#define HOST_LINUX_VIEW_FOLDER "LinuxPlugIns"
