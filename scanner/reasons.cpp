// Why a probe failed: the reasons' words, as the bookkeeping file and the
// probe's report carry them.
#include "scanner/scanner.h"

#include "contract/scanner_contract.h"

// Turns reasons into words by array index and back by linear search, so the entries must keep the
// enum's order with none missing: a null entry would break the string comparison.
static const char *const s_reason_words[REASON_COUNT] = {
    kBlacklistReasonCrashed,  kBlacklistReasonTimedOut,   kBlacklistReasonSkipped,
    kBlacklistReasonNoBinary, kBlacklistReasonLoadFailed, kBlacklistReasonFailed,
    kBlacklistReasonScannerDied,
};

const char *reason_word(failure_reason reason)
{
    return reason >= 0 && reason < REASON_COUNT ? s_reason_words[reason]
                                                : s_reason_words[REASON_FAILED];
}

// A word the table lacks reads as REASON_FAILED, so it does not survive a round trip.
failure_reason reason_of_word(const std::string &word)
{
    for (int i = 0; i < REASON_COUNT; ++i) {
        if (word == s_reason_words[i])
            return failure_reason(i);
    }
    return REASON_FAILED;
}

// Also serves where no probe ran: blacklist_culprit builds its REASON_SCANNER_DIED result here.
probe_result probe_failure(failure_reason reason, const std::string &error)
{
    probe_result result;
    result.outcome = PROBE_ERROR;
    result.error = error;
    result.reason = reason;
    return result;
}
