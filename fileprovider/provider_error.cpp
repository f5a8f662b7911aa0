#include "fileprovider/provider_error.h"

#include "kit/zembo_kit.h"

namespace zembo_fileprovider {

zembo_fp::Error errorFrom(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const zembo_fp::Error& err) {
    return err;
  } catch (const zembo_kit::ZemboError& err) {
    return zembo_fp::Error(std::string(kZemboErrorDomain), static_cast<std::int64_t>(err.kind()), err.description());
  } catch (const zembo_kit::BindingInternalError& err) {
    return zembo_fp::Error(std::string(kBindingErrorDomain), static_cast<std::int64_t>(err.kind()) + 1,
                           err.description());
  } catch (const std::exception& err) {
    return zembo_fp::Error(std::string(kExtensionFaultDomain), 1, err.what());
  } catch (...) {
    return zembo_fp::Error(std::string(kExtensionFaultDomain), 1, "unknown failure");
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const zembo_fp::Error& err) {
    return err.printedDescription();
  } catch (const zembo_kit::ZemboError& err) {
    return err.description();
  } catch (const zembo_kit::BindingInternalError& err) {
    return err.description();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace zembo_fileprovider
