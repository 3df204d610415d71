// Windows data protection for the current user (never the machine-wide scope), so only the
// same Windows user on the same computer can read the token cache.
#ifdef _WIN32

#include "graph/data_protector.h"

#include <windows.h>
#include <dpapi.h>

namespace sortwell::graph {
namespace {

constexpr const char* PROTECTION_FAILED = "Windows token-cache protection failed";

class WindowsDataProtector final : public DataProtector {
public:
    bool available() override { return true; }
    std::string protect(std::string_view data) override { return call(data, true); }
    std::string unprotect(std::string_view data) override { return call(data, false); }

private:
    static std::string call(std::string_view data, bool protecting)
    {
        DATA_BLOB in;
        in.cbData = static_cast<DWORD>(data.size());
        in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
        DATA_BLOB out{};
        BOOL ok = protecting
            ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
        if (!ok) throw ProtectionError(PROTECTION_FAILED);
        // The output buffer belongs to the system: release it whatever happens to the copy.
        struct Release {
            BYTE* p;
            ~Release() { LocalFree(p); }
        } release{out.pbData};
        return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
    }
};

}  // namespace

std::unique_ptr<DataProtector> make_platform_data_protector(const std::filesystem::path&)
{
    return std::make_unique<WindowsDataProtector>();
}

}  // namespace sortwell::graph

#endif  // _WIN32
