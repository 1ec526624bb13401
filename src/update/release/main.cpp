// keyvio-release: makes and signs releases for the program's self-update.
//   keyvio-release keygen PRIVATE-KEY.pem      new key pair; prints the public key
//   keyvio-release public PRIVATE-KEY.pem      prints the public key of a private key
//   keyvio-release sign PRIVATE-KEY.pem VERSION ITEM
//                                              writes ITEM.sig for release VERSION
//   keyvio-release verify PUBLIC-KEY ITEM      checks ITEM against ITEM.sig, prints the version
//   keyvio-release pack PRIVATE-KEY.pem VERSION ITEM ARCHIVE.zip
//                                              signs ITEM and writes the archive the update site
//                                              serves: ITEM (a folder) and ITEM.sig at its top
// The public key is 64 hexadecimal digits; it is the "ReleasePublicKey" setting and the
// built-in default of the build (KEYVIO_RELEASE_PUBLIC_KEY). VERSION is the release's version
// text; the program installs only a release newer than itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "update/ReleaseSignature.h"

namespace {

namespace fs = std::filesystem;

bool ReadFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int Fail(const std::string& why) {
    std::cerr << "keyvio-release: " << why << "\n";
    return 1;
}

int Usage() {
    std::cerr << "usage: keyvio-release keygen PRIVATE-KEY.pem\n"
                 "       keyvio-release public PRIVATE-KEY.pem\n"
                 "       keyvio-release sign PRIVATE-KEY.pem VERSION ITEM\n"
                 "       keyvio-release verify PUBLIC-KEY ITEM\n"
                 "       keyvio-release pack PRIVATE-KEY.pem VERSION ITEM ARCHIVE.zip\n";
    return 2;
}

bool AddToZip(zip_t* zip, const fs::path& file, const std::string& name, std::string& why) {
    zip_source_t* src = zip_source_file(zip, file.c_str(), 0, -1);
    if (!src) {
        why = zip_strerror(zip);
        return false;
    }
    zip_int64_t index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(src);
        why = zip_strerror(zip);
        return false;
    }
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(S_IFREG | 0755) << 16);
    return true;
}

int Pack(const std::string& keyFile, const std::string& version, std::string item,
         const std::string& archive) {
    while (item.size() > 1 && item.back() == '/') item.pop_back();
    std::string pem, why;
    if (!ReadFile(keyFile, pem)) return Fail("cannot read " + keyFile);
    if (!keyvio::SignReleaseItem(item, version, pem, why)) return Fail(why);
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return Fail("cannot create " + archive);
    const fs::path root(item);
    const std::string top = root.filename().string();
    bool ok = true;
    if (fs::is_directory(root)) {
        zip_dir_add(zip, (top + "/").c_str(), ZIP_FL_ENC_UTF_8);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string name = top + "/" + entry.path().lexically_relative(root).generic_string();
            if (entry.is_symlink()) {
                ok = false;
                why = entry.path().string() + " is a link";
            } else if (entry.is_directory()) {
                ok = zip_dir_add(zip, (name + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0;
            } else {
                ok = AddToZip(zip, entry.path(), name, why);
            }
            if (!ok) break;
        }
    } else {
        ok = AddToZip(zip, root, top, why);
    }
    if (ok) ok = AddToZip(zip, item + keyvio::kSignatureSuffix, top + keyvio::kSignatureSuffix, why);
    if (!ok) {
        zip_discard(zip);
        return Fail(why);
    }
    if (zip_close(zip) != 0) {
        why = zip_strerror(zip);
        zip_discard(zip);
        return Fail(why);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string command = argv[1];
    std::string why;
    if (command == "keygen" && argc == 3) {
        std::string pem, pub;
        if (!keyvio::MakeReleaseKeyPair(pem, pub, why)) return Fail(why);
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return Fail(std::string("cannot create ") + argv[2] + " (it must not exist)");
        bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
        if (::close(fd) != 0 || !ok) return Fail(std::string("cannot write ") + argv[2]);
        std::cout << pub << "\n";
        return 0;
    }
    if (command == "public" && argc == 3) {
        std::string pem;
        if (!ReadFile(argv[2], pem)) return Fail(std::string("cannot read ") + argv[2]);
        auto pub = keyvio::ReleasePublicKeyOf(pem, why);
        if (!pub) return Fail(why);
        std::cout << *pub << "\n";
        return 0;
    }
    if (command == "sign" && argc == 5) {
        std::string pem;
        if (!ReadFile(argv[2], pem)) return Fail(std::string("cannot read ") + argv[2]);
        if (!keyvio::SignReleaseItem(argv[4], argv[3], pem, why)) return Fail(why);
        return 0;
    }
    if (command == "verify" && argc == 4) {
        std::string item = argv[3], signature;
        while (item.size() > 1 && item.back() == '/') item.pop_back();
        if (!ReadFile(item + keyvio::kSignatureSuffix, signature))
            return Fail("cannot read " + item + keyvio::kSignatureSuffix);
        std::string version;
        if (!keyvio::VerifyReleaseItem(item, signature, argv[2], version, why)) return Fail(why);
        std::cout << "good signature, version " << version << "\n";
        return 0;
    }
    if (command == "pack" && argc == 6) return Pack(argv[2], argv[3], argv[4], argv[5]);
    return Usage();
}
