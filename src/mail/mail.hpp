#pragma once

#include "config/layout.hpp"
#include "lib/result.hpp"

#include <string>

namespace mail {

// The program's own mailbox on `host`: "torvelund@" + host.
std::string program_mailbox(const std::string& host);

// Sends a plain-text mail through the layout's sendmail, run as "sendmail -t" without a shell
// with the composed message on its standard input, and waits for it. An empty `sender` becomes
// the program's mailbox on the fully qualified host name. Failures are logged at error level
// and returned; a non-zero exit status of sendmail is a failure.
lib::Status SendMail(const config::Layout& layout, const std::string& recipient,
                     const std::string& subject, const std::string& body,
                     const std::string& sender);

}  // namespace mail
