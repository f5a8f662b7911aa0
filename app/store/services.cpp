#include "app/store/services.h"

namespace zembo_app {
namespace {

class KitConnector final : public Connector {
 public:
  zembo_kit::Task<Connection> connect(std::string server, std::string token) override {
    co_return co_await zembo_kit::ZemboConnection::connect(std::move(server), std::move(token));
  }
  zembo_kit::Task<Connection> login(std::string server, std::string email, std::string password) override {
    co_return co_await zembo_kit::ZemboConnection::login(std::move(server), std::move(email), std::move(password));
  }
  zembo_kit::Task<Connection> recover(std::string server, std::string email, std::string photoHashHex) override {
    co_return co_await zembo_kit::ZemboConnection::recover(std::move(server), std::move(email),
                                                           std::move(photoHashHex));
  }
};

}  // namespace

std::shared_ptr<Connector> kitConnector() { return std::make_shared<KitConnector>(); }

}  // namespace zembo_app
