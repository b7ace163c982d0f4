// The navigator manager: navigators by handle, the group histories they share, and the refresh of
// histories nobody reads.
#include "history/uhh_nav_mgr.h"

#include "base/be.h"
#include "kernel/delete_safe.h"

namespace history {

// Keeps the navigators and the group histories they link to, and serves the commands that create
// and destroy navigators. A request is decoded by msg, and destruction goes through destroyWhere,
// which closes a navigator before erasing it. Navigators asking for the same history share one
// entry, which counts its links and how many of them are suspended. Those counts decide in
// refreshSuspHists whether the histories may be refreshed, and refreshHistory first makes the
// navigators on a history passive.
UhhNavMgr::~UhhNavMgr() {
    DeleteSafeSection safe;
    destroyWhere([](const UhhNav&) { return true; });
}

void UhhNavMgr::msg(const u8* req, u8* res) {
    const u8 command = req[UHH_REQ_CMD];
    const u8 kind = req[UHH_REQ_COM];
    const u32 owner = load_be<u32>(req + UHH_REQ_OWNER);
    const u32 param = load_be<u32>(req + UHH_REQ_PARAM);
    UhhStatus st = UhhStatus::Ok;
    switch (command) {
        case 1: break;
        case 16: {
            UhhNav* nav = createNav(kind, owner);
            if (nav == nullptr) {
                st = UhhStatus::NoMemory;
            } else {
                store_be<u32>(res + UHH_RES_RESULT, nav->handle());
            }
            break;
        }
        case 17: {
            // A socket client reaches only its own connection's navigators.
            const UhhNav* nav = validateNav(param);
            // Another connection's navigator is answered NotFound, just like an unknown handle.
            // Requests of other kinds skip this test and reach any navigator.
            const bool foreign =
                nav != nullptr && kind == UHH_COM_SOCKET && (nav->kind() != UHH_COM_SOCKET || nav->owner() != owner);
            st = foreign ? UhhStatus::NotFound : destroyNav(param);
            break;
        }
        case 18: destroyJniNavs(); break;
        case 19:
            // A socket request naming an owner other than itself destroys nothing and is still
            // answered Ok.
            if (kind != UHH_COM_SOCKET || param == owner) destroySktNavs(param);
            break;
        case 20: refreshSuspHists(); break;
        default: st = UhhStatus::BadCommand;
    }
    res[UHH_RES_STATUS] = static_cast<u8>(st);
}

UhhNav* UhhNavMgr::createNav(u8 kind, u32 owner) {
    // Handle 0 is never given out, so a client can use it to mean that it has no navigator.
    if (nextHandle_ == 0) return nullptr;  // every handle has been given once
    navs_.push_back(std::make_unique<UhhNav>(this, nextHandle_++, kind, owner));
    return navs_.back().get();
}

template <class Match>
void UhhNavMgr::destroyWhere(Match match) {
    for (auto it = navs_.begin(); it != navs_.end();) {
        if (match(**it)) {
            (*it)->close();
            // erase returns the entry after the removed one, so the iterator is advanced only when
            // nothing was erased.
            it = navs_.erase(it);
        } else {
            ++it;
        }
    }
}

UhhStatus UhhNavMgr::destroyNav(u32 handle) {
    if (validateNav(handle) == nullptr) return UhhStatus::NotFound;
    destroyWhere([handle](const UhhNav& n) { return n.handle() == handle; });
    return UhhStatus::Ok;
}

void UhhNavMgr::destroyJniNavs() {
    destroyWhere([](const UhhNav& n) { return n.kind() == UHH_COM_NATIVE; });
}

void UhhNavMgr::destroySktNavs(u32 owner) {
    destroyWhere([owner](const UhhNav& n) { return n.kind() == UHH_COM_SOCKET && n.owner() == owner; });
}

UhhNav* UhhNavMgr::validateNav(u32 handle) const {
    for (const auto& n : navs_) {
        if (n->handle() == handle) return n.get();
    }
    return nullptr;
}

void UhhNavMgr::refreshSuspHists() {
    if (hists_.empty()) return;
    for (const auto& h : hists_) {
        // One link still in use holds back the refresh of the whole list: 2 links with 1 suspended
        // return here. A history with no links has 0 of 0 suspended and does not block.
        if (h.suspended != h.links) return;
    }
    for (auto& h : hists_) refreshHistory(h.gh.get());
}

UhhNavMgr::Hist* UhhNavMgr::find(const UhhGroupHist* gh) {
    for (auto& h : hists_) {
        if (h.gh.get() == gh) return &h;
    }
    return nullptr;
}

UhhGroupHist* UhhNavMgr::linkHistory(const std::string& dir, u32 instrument, u32 lowestUhh, u32 highestUhh, u32 group) {
    for (auto& h : hists_) {
        if (h.gh->match(dir, instrument, lowestUhh, highestUhh, group)) {
            ++h.links;
            return h.gh.get();
        }
    }
    // A new entry starts with one link, the caller's, and none suspended.
    hists_.push_back({std::make_unique<UhhGroupHist>(this, dir, instrument, lowestUhh, highestUhh, group), 1, 0});
    return hists_.back().gh.get();
}

void UhhNavMgr::unlinkHistory(UhhGroupHist* gh) {
    // Dropping the last link leaves the entry in place, where linkHistory can match it again. An
    // unknown history is ignored.
    if (Hist* h = find(gh)) --h->links;
}

void UhhNavMgr::suspendHistory(UhhGroupHist* gh) {
    if (Hist* h = find(gh)) ++h->suspended;
}

void UhhNavMgr::resumeHistory(UhhGroupHist* gh) {
    if (Hist* h = find(gh)) --h->suspended;
}

bool UhhNavMgr::refreshHistory(UhhGroupHist* gh) {
    // Walkers let go of their files before the refresh drops slices.
    for (auto& n : navs_) {
        if (n->groupHist() == gh) n->setPassive();
    }
    return gh->refresh();
}

void UhhNavMgr::setActive(UhhNav* nav) {
    for (auto& n : navs_) {
        if (n.get() != nav && n->isActive()) n->setPassive();
    }
}

void UhhNavMgr::sliceDeleted(const UhhSlice* slice) {
    // A slice without a segment gives a null history, which matches the navigators whose
    // groupHist() is null.
    const UhhGroupHist* gh = slice->segment != nullptr ? slice->segment->hist : nullptr;
    for (auto& n : navs_) {
        if (n->groupHist() == gh) n->sliceDeleted(slice);
    }
}

}  // namespace history
