/*
 * Turns each MailOutcome into the process exit status, grouping handled outcomes, refusals and
 * retryable failures through switch fall-through.
 */
#include "mail_outcome.h"

#include <sysexits.h>

int ExitStatus(MailOutcome outcome)
{
    switch (outcome) {
    case MailOutcome::Delivered:
    case MailOutcome::Dropped:
    case MailOutcome::StoredNotListed:
    case MailOutcome::Judged:
    case MailOutcome::VersionShown:
        return 0;
    case MailOutcome::Bounced:
    case MailOutcome::ListError:
    case MailOutcome::UsageError:
        return -1;
    case MailOutcome::ListFailure:
    case MailOutcome::NotStored:
    case MailOutcome::NoHome:
    case MailOutcome::NotStarted:
        return EX_TEMPFAIL;
    }
    // Reached only for a value outside the listed enumerators; it too asks for a retry.
    return EX_TEMPFAIL;
}
