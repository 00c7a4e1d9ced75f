#pragma once
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "VexoTransServer.hh"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/DriveModel.h"
#include "sim/TransportChannel.h"

// The simulated transport server: an omniORB server whose Server object
// lists one Channel per virtual CAN bus (each with its simulated drives),
// bound in the naming service as id "VexoTransServer", kind "POA", and
// announced as "_devazadu._tcp" under the host's multicast-DNS name.
//
// Threads: Start and Stop run on the simulator's main thread; the ORB's
// threads run the servants; Avahi's poll thread runs the announcement's
// callbacks (announceMutex_ guards announceState_). SetHang may be called
// from any thread.
class TransportServer : public POA_VexoTransServer::Server {
 public:
  struct Options {
    std::string name;                    // announced instance (the host's name)
    std::string naming = "corbaloc:iiop:127.0.0.1:3000/NameService";
    std::string endPoint = "giop:tcp:127.0.0.1:";
    std::vector<std::vector<int>> channels;  // node numbers per channel
    bool hang = false;          // every call accepted, never answered
    bool noNaming = false;      // no naming entry (an old one is removed)
    bool otherObject = false;   // a Channel bound under the name instead
    bool longMessages = false;  // messages announce a length of 200
    int burst = 0;              // frames queued at once on function 20
    int replyDelayMs = 0;       // every frame from the bus waits this long before a Read hands it out
    int streamMs = 10;
    std::string description;
    sim::Misbehaviour poison;   // poison replies of every drive (DriveModel)
  };

  explicit TransportServer(Options options);
  ~TransportServer() override;
  bool Start();
  void Stop();
  void SetHang(bool on) { hang_ = on; }

  VexoTransServer::ChannelList* GetChannels() override;

 private:
  bool Bind();
  bool Announce();

  Options options_;
  std::atomic<bool> hang_{false};
  CORBA::ORB_var orb_;
  std::vector<std::unique_ptr<CanBus>> buses_;
  std::vector<std::unique_ptr<sim::DriveModel>> models_;
  std::vector<std::unique_ptr<CanDrive>> drives_;
  std::vector<TransportChannel*> channels_;  // servants, owned by their POA references
  VexoTransServer::ChannelList refs_;
  std::mutex hangMutex_;
  std::condition_variable hangCv_;
  bool stopping_ = false;
  static void AnnounceState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
  AvahiThreadedPoll* announcePoll_ = nullptr;
  AvahiClient* announceClient_ = nullptr;
  std::mutex announceMutex_;
  std::condition_variable announceCv_;
  int announceState_ = 0;  // 1 established, -1 failed
  bool bound_ = false;
  bool started_ = false;
};
