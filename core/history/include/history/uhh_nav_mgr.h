#pragma once
// UhhNavMgr: creates and destroys navigators, shares one group history between the navigators
// that select the same group, lets one navigator at a time hold open files, and refreshes the
// histories when nobody reads them. Every handle is looked up before use; handles come from a
// counter and are never reused, so a destroyed navigator's handle never validates again.
#include <list>
#include <memory>
#include <string>

#include "history/uhh_nav.h"

namespace history {

class UhhNavMgr final : public UhhSliceObserver {
public:
    UhhNavMgr() = default;
    ~UhhNavMgr();
    UhhNavMgr(const UhhNavMgr&) = delete;
    UhhNavMgr& operator=(const UhhNavMgr&) = delete;

    // Target 1 of the protocol; response holds at least 16 bytes.
    void msg(const u8* request, u8* response);

    UhhNav* createNav(u8 kind, u32 owner);
    UhhStatus destroyNav(u32 handle);
    void destroyJniNavs();
    void destroySktNavs(u32 owner);
    void refreshSuspHists();
    UhhNav* validateNav(u32 handle) const;

    UhhGroupHist* linkHistory(const std::string& dir, u32 instrument, u32 lowestUhh, u32 highestUhh, u32 group);
    void unlinkHistory(UhhGroupHist* gh);
    void suspendHistory(UhhGroupHist* gh);
    void resumeHistory(UhhGroupHist* gh);
    bool refreshHistory(UhhGroupHist* gh);
    void setActive(UhhNav* nav);
    void sliceDeleted(const UhhSlice* slice) override;

    std::size_t navigatorCount() const { return navs_.size(); }
    std::size_t historyCount() const { return hists_.size(); }

private:
    struct Hist {
        std::unique_ptr<UhhGroupHist> gh;
        int links = 0;
        int suspended = 0;
    };
    Hist* find(const UhhGroupHist* gh);
    template <class Match>
    void destroyWhere(Match match);

    std::list<Hist> hists_;
    std::list<std::unique_ptr<UhhNav>> navs_;
    u32 nextHandle_ = 1;
};

// The one manager of the protocol, once target 0 command 17 made it; null before.
UhhNavMgr* uhhNavMgr();

}  // namespace history
