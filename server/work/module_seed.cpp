/*
 * Fills the work database and the data folder with the function modules found in a folder. Each
 * .so goes through a signature check, loading and a call of its getDllInfo, and one that fails a
 * step is reported and skipped. The others become a SYS_UPFILE row, a file under data/files named
 * by its id, and a vw_funcs row. Application modules go on to m_app and t_user_app.
 */
#include "server/work/module_seed.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "codesign/publisher.h"
#include "platform/library.h"
#include "sdk/qzmodule.h"
#include "server/net/crypto.h"
#include "server/store/database.h"

namespace qzserver {
namespace fs = std::filesystem;

void seed_modules(Database& work, const fs::path& data, const fs::path& folder,
                  const std::vector<AppUser>& users) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path().extension() == ".so") files.push_back(e.path());
    // Directory order is unspecified; sorting makes the file ids, the app ids and the winner of a
    // duplicate code follow path order.
    std::sort(files.begin(), files.end());
    fs::create_directories(data / "files");

    int app_id = 0;
    int64_t next_fid = 1000000;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        std::string bytes;
        // The bytes filled in here are what is loaded, measured, hashed and stored below; the file
        // itself is not read again.
        if (codesign::check_publisher_signature(file, &bytes) != codesign::Check::valid) {
            std::cerr << "qzserver: " << name << " is not signed by the publisher; left out\n";
            continue;
        }
        qz_module_info info{};
        {
            std::string why;
            auto lib = platform::Library::load(bytes, name, &why);
            auto get_info =
                lib ? reinterpret_cast<qz_getDllInfo_fn>(lib->symbol("getDllInfo")) : nullptr;
            if (!get_info) {
                std::cerr << "qzserver: " << name << " is no function module; left out " << why
                          << "\n";
                continue;
            }
            // The module writes into this larger zeroed buffer, so a record longer than
            // qz_module_info, up to 1024 bytes, does not overrun info.
            alignas(8) unsigned char record[1024] = {};
            get_info(record);
            std::memcpy(&info, record, sizeof info);
            info.name[sizeof info.name - 1] = 0;
            // Modules with windows link Qt, whose core loses memory when it is unloaded
            // again: what was loaded stays until this short process ends.
            static auto* kept = new std::vector<std::unique_ptr<platform::Library>>;
            kept->push_back(std::move(lib));
        }
        // Code 0 is refused, and so is a code already in vw_funcs, whether it was there before or
        // came from an earlier file of this loop.
        if (info.code == 0 ||
            !work.query("select 1 from vw_funcs where code = ?1", {int64_t{info.code}}).empty()) {
            std::cerr << "qzserver: " << name << " has no code of its own; left out\n";
            continue;
        }
        // Far above the ids users' files take first, so that demo rows made by hand beside
        // them (tests, scripts) keep their ids.
        int64_t fid = ++next_fid;
        work.execute(
            "insert into SYS_UPFILE (id, filename, filesize, type, md5sum, path, owner_div, "
            "owner_user_id, created) values (?1, ?2, ?3, 0, ?4, '', '', 0, ?5)",
            {fid, name, static_cast<int64_t>(bytes.size()), md5_hex(bytes),
             static_cast<int64_t>(std::time(nullptr))});
        {
            std::ofstream out(data / "files" / std::to_string(fid), std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // A failed open or write leaves the stream in error, so this one check after the flush
            // covers all three.
            if (!out.flush()) throw std::runtime_error("cannot store " + name);
        }
        work.execute("insert into vw_funcs values (?1, ?2, ?3, ?4)",
                     {int64_t{info.code}, int64_t{info.version}, fid, name});
        if (!(info.flags & QZ_MODULE_APPLICATION)) continue;
        // Only application modules advance app_id, so the ids run 1, 2, 3 without gaps for other
        // files.
        std::string id = std::to_string(++app_id), icon = std::to_string(info.icon);
        work.execute("insert into m_app values (?1, ?2, ?3, ?4, ?5, '0')",
                     {id, std::string(info.name), std::to_string(info.code), icon, icon});
        for (const auto& u : users)
            work.execute("insert into t_user_app values (?1, ?2, ?3)", {u.user_id, u.division, id});
    }
}

}  // namespace qzserver
