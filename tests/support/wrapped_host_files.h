#pragma once
// A file access that gives another one's host folder through a wrapper of the test's own (one
// that counts what is read, or refuses new files), and everything else as the other gives it;
// and a folder that does what another does, for a wrapper to change one call of.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file_access.h"

namespace krtest {

class ForwardingDirectory : public plat::Directory {
public:
    explicit ForwardingDirectory(std::unique_ptr<plat::Directory> inner)
        : m_inner(std::move(inner)) {}
    plat::FsResult List(std::vector<plat::DirEntry>* entries) override {
        return m_inner->List(entries);
    }
    plat::FsResult OpenFolder(std::string_view name,
                              std::unique_ptr<plat::Directory>* folder) override {
        return m_inner->OpenFolder(name, folder);
    }
    plat::FsResult CreateFolder(std::string_view name) override {
        return m_inner->CreateFolder(name);
    }
    plat::FsResult OpenFile(std::string_view name,
                            std::unique_ptr<plat::FileReader>* reader) override {
        return m_inner->OpenFile(name, reader);
    }
    plat::FsResult CreateFile(std::string_view name,
                              std::unique_ptr<plat::FileWriter>* writer) override {
        return m_inner->CreateFile(name, writer);
    }
    plat::FsResult DeleteFile(std::string_view name) override { return m_inner->DeleteFile(name); }
    plat::FsResult RemoveFolder(std::string_view name) override {
        return m_inner->RemoveFolder(name);
    }
    plat::FsResult GetAttributes(std::string_view name, uint32_t* attributes) override {
        return m_inner->GetAttributes(name, attributes);
    }
    plat::FsResult SetAttributes(std::string_view name, uint32_t attributes) override {
        return m_inner->SetAttributes(name, attributes);
    }
    plat::FsResult Flush() override { return m_inner->Flush(); }
    plat::FsResult GetFolderAccess(plat::FolderAccess* access) override {
        return m_inner->GetFolderAccess(access);
    }

protected:
    plat::Directory& Inner() { return *m_inner; }

private:
    std::unique_ptr<plat::Directory> m_inner;
};

class WrappedHostFiles : public plat::FileAccess {
public:
    explicit WrappedHostFiles(plat::FileAccess* inner) : m_inner(inner) {}

    plat::FsResult OpenHostBase(std::unique_ptr<plat::Directory>* base) override {
        std::unique_ptr<plat::Directory> inner;
        const plat::FsResult r = m_inner->OpenHostBase(&inner);
        if (r == plat::FsResult::kOk) {
            *base = Wrap(std::move(inner));
        }
        return r;
    }
    std::wstring HostBasePath() const override { return m_inner->HostBasePath(); }
    plat::FsResult OpenVolume(wchar_t driveLetter,
                              std::unique_ptr<plat::VolumeFiles>* volume) override {
        return m_inner->OpenVolume(driveLetter, volume);
    }

protected:
    // The host folder as the test shows it.
    virtual std::unique_ptr<plat::Directory> Wrap(std::unique_ptr<plat::Directory> base) = 0;

private:
    plat::FileAccess* m_inner;
};

}  // namespace krtest
