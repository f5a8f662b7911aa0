// A second process for the self-check of scripts/run (ZEMBO_RUN_CHECK=1): signs in to SERVER as EMAIL
// with the password in FILE and keeps the granted token as the application's token item for SERVER,
// as a sign-in in the window does, so that the application started next signs in with it by itself.
//
//   store_sign_in_tool SERVER EMAIL PASSWORD-FILE
//
// The password comes from a file, never from the command line. Exit status 0 once the token is
// stored, 1 with the failure on standard error.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/store/keychain.h"
#include "kit/zembo_kit.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: store_sign_in_tool SERVER EMAIL PASSWORD-FILE\n";
    return 2;
  }
  const std::string server = argv[1], email = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::cerr << "store_sign_in_tool: cannot read " << argv[3] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  if (!password.empty() && password.back() == '\n') password.pop_back();
  try {
    auto connection = zembo_kit::syncWait(zembo_kit::ZemboConnection::login(server, email, password));
    const std::optional<std::string> token = connection->grantedToken();
    if (!token || token->empty()) {
      std::cerr << "store_sign_in_tool: the server granted no token\n";
      return 1;
    }
    const QString account = QString::fromStdString(server);
    zembo_app::Keychain::saveToken(QString::fromStdString(*token), account);
    // The store is silent about its failures: look the token up again.
    if (zembo_app::Keychain::loadToken(account) != QString::fromStdString(*token)) {
      std::cerr << "store_sign_in_tool: the secret store did not keep the token (is a Secret Service running?)\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "store_sign_in_tool: signing in to " << server << " failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
