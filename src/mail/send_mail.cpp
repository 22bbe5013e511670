/*
 * Turns one mail request into a run of the configured sendmail and reports the outcome as a
 * status. SendMail settles the sender, lets compose build the message and passes it to lib::run as
 * input. The recipient is not an argument of the command; it travels in the To header.
 */
#include "lib/exec.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"
#include "mail/mail.hpp"
#include "mail/mime.hpp"

#include <ctime>

namespace mail {

std::string program_mailbox(const std::string& host) {
  return "torvelund@" + host;
}

lib::Status SendMail(const config::Layout& layout, const std::string& recipient,
                     const std::string& subject, const std::string& body,
                     const std::string& sender) {
  std::string from = sender;
  if (from.empty()) {
    auto host = lib::GetHostnameFQDN();
    from = program_mailbox(host ? *host : lib::system_hostname());
  }
  // All four members are strings, so a changed order would still compile; it must match Message.
  const Message message{from, recipient, subject, body};

  // Recipients come from the headers ("-t"); the mailer's own output goes to ours.
  lib::Command command;
  command.argv = {layout.sendmail, "-t"};
  command.input = compose(message, std::time(nullptr));
  command.stdout_to = lib::Stream::inherit;
  command.stderr_to = lib::Stream::inherit;
  const lib::ExecResult result = lib::run(command);
  if (!result.status) {
    LOG_ERROR("Error sending mail with ", layout.sendmail, ": ", result.status.error());
    return result.status;
  }
  // Reaching this point means that sendmail accepted the message, not that it was delivered.
  LOG_DEBUG("Emailed report to ", recipient);
  return lib::Status::ok();
}

}  // namespace mail
