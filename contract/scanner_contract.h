// What the module and the scanner program agree on: where they meet, the
// files the scanner leaves in the preferences folder, and the words of a
// status line. Each side includes this file instead of spelling them itself;
// velkhost reads the same files and words.
#pragma once

// The scanner program: the resource of this name in the application bundle,
// Contents/Resources/VelkPlugInScanner.
constexpr const char kScannerResourceName[] = "VelkPlugInScanner";

// The named pipe the module creates and the scanner connects to.
constexpr const char kScannerPipeName[] = "__VelkPlugInScanner__";

// Per format, in the preferences folder: the known-plug-ins file the scanner
// writes and the module imports, and the guard file that names the bundles
// whose probe is in flight (present: the import of that format is held back).
struct scanner_format_files {
    const char *format;   // the "format" word of a status line
    const char *known;
    const char *guard;
};
constexpr scanner_format_files kScannerVSTFiles = {"VST", "VST_Scanned_64.xml", "VST_Dead_64.txt"};
constexpr scanner_format_files kScannerVST3Files = {"VST3", "VST3_Scanned_64.xml", "VST3_Dead_64.txt"};
constexpr scanner_format_files kScannerAUFiles = {"AudioUnit", "AudioUnit_Scanned_64.xml", "AudioUnit_Dead_64.txt"};

// The scanner's own bookkeeping across scans, in the preferences folder
// beside the known-plug-ins files: one JSON object holding an object per
// plug-in bundle, keyed by the bundle's path, whose members are the notes
// kept about that bundle. Readers skip members they do not know, so that
// more notes can join later. The module does not read it.
constexpr const char kScannerBookkeepingFile[] = "VelkPlugInScanner_Bookkeeping.json";
// Its readers (the scanner, velkhost) read it whole up to this size, and
// past it not at all: a hundred thousand bundles take about 10 MB.
constexpr unsigned long long kMaxBookkeepingBytes = 256ull << 20;

// The notes of a bundle's object in the bookkeeping file.
// How long the bundle's last probe took, in milliseconds (an integer).
constexpr const char kNoteProbeMs[] = "probeMs";
// Why the bundle is blacklisted, kept for as long as it is: an object of
//   "reason"   one of the kBlacklistReason words below;
//   "detail"   the probe's own text: the loader's message, the signal's name;
//   "signal"   the signal's number (a crash only);
//   "seconds"  the timeout it ran past (a time-out only);
//   "at"       when, "YYYY-MM-DDTHH:MM:SSZ" in UTC.
constexpr const char kNoteBlacklisted[] = "blacklisted";
constexpr const char kNoteReason[] = "reason";
constexpr const char kNoteDetail[] = "detail";
constexpr const char kNoteSignal[] = "signal";
constexpr const char kNoteSeconds[] = "seconds";
constexpr const char kNoteAt[] = "at";
constexpr const char kBlacklistReasonCrashed[] = "crashed";
constexpr const char kBlacklistReasonTimedOut[] = "timed-out";
constexpr const char kBlacklistReasonSkipped[] = "skipped";        // by the user, at the Scan Timeout question
constexpr const char kBlacklistReasonNoBinary[] = "no-binary";     // none for this machine in the bundle
constexpr const char kBlacklistReasonLoadFailed[] = "load-failed"; // the loader or the entry point refused it
constexpr const char kBlacklistReasonFailed[] = "failed";          // any other failed probe
// The scanner itself died, by no doing of the host's, while this bundle was
// in flight, twice in a row, the second time with no other probe beside it.
constexpr const char kBlacklistReasonScannerDied[] = "scanner-died";

// The scanner's own file of the bundles in flight when a launch of the scan
// died by no doing of the host's (a leftover guard file at the start of a
// relaunch of the same scan) that have not finished a probe since: the
// first line "scan " and the scan (see VelkPlugInScanner_Progress.txt),
// then one bundle path a line. Gone at the scan's end, at a new scan and on
// a reset. The module does not read it.
constexpr const char kScannerSuspectsFile[] = "VelkPlugInScanner_Suspects.txt";

// The scanner's option that takes one bundle off its format's blacklist
// (the known-plug-ins file and the note above), so that the next default
// scan probes it again: VelkPlugInScanner --unblacklist BUNDLE-PATH.
constexpr const char kScannerUnblacklistOption[] = "--unblacklist";

// A status line is one JSON object with these keys.
constexpr const char kStatusKeyStatus[] = "status";
constexpr const char kStatusKeyFormat[] = "format";
constexpr const char kStatusKeyCurrent[] = "current";   // the plug-in's name
constexpr const char kStatusKeyBundle[] = "bundle";     // its bundle's file name
constexpr const char kStatusKeyProgress[] = "progress";
// How many of the probes this launch of the scanner has finished are saved
// in the known-plug-ins files (an integer; a bundle blacklisted without a
// probe counts as one): the module counts a launch as fruitless when its
// lines never said more than 0, whatever their progress.
constexpr const char kStatusKeySaved[] = "saved";

// The scanner's status words.
constexpr const char kStatusScanning[] = "scanning";
constexpr const char kStatusTimeout[] = "timeout";
constexpr const char kStatusBlacklisted[] = "blacklisted";
constexpr const char kStatusSkipped[] = "skipped";

// The supervisor's own status words, which the module adds to the stream.
constexpr const char kStatusStartup[] = "startup";
constexpr const char kStatusFinished[] = "finished";
constexpr const char kStatusFailed[] = "failed";
constexpr const char kStatusCrashed[] = "crashed";
constexpr const char kStatusKilled[] = "killed";
constexpr const char kStatusShutdown[] = "shutdown";
