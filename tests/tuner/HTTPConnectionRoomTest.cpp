#include "core/tuner/HTTPConnectionRoom.h"

#include "tests/support/StarvedOfDescriptors.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ondaro;
using namespace std::chrono_literals;

namespace {

constexpr auto grace = 50ms;

// Connections in the room only: nothing runs on the executor, so the close signals the
// room posts stay queued and each entry's `closing` tells what was chosen.
class HTTPConnectionRoomTest : public ::testing::Test {
protected:
    std::shared_ptr<HTTPSessionEntry> add() { return room->add(io.get_executor()); }

    // A connection whose request is being worked out: never closed for room.
    std::shared_ptr<HTTPSessionEntry> answering() {
        auto entry = add();
        room->beginAnswer(*entry);
        return entry;
    }
    std::shared_ptr<HTTPSessionEntry> waitingForBytes() {
        auto entry = add();
        room->awaitBytes(*entry);
        return entry;
    }
    std::shared_ptr<HTTPSessionEntry> writingDocument() {
        auto entry = answering();
        room->beginDocumentWrite(*entry);
        return entry;
    }
    // Answering entries up to the cap.
    void fill(std::size_t open) {
        for (std::size_t i = open; i < capacity; ++i) {
            filler.push_back(answering());
        }
    }

    boost::asio::io_context io;
    std::size_t capacity = HTTPConnectionRoom::minimumCapacity;
    std::unique_ptr<HTTPConnectionRoom> room = std::make_unique<HTTPConnectionRoom>(capacity, grace);
    std::vector<std::shared_ptr<HTTPSessionEntry>> filler;
};

} // namespace

// At the cap, a newcomer takes the place of a connection that stalls: one that waits for its
// client's bytes, or whose client has taken nothing of a document's answer for the grace. One whose
// request is still to be read, has come whole or is being answered, and a document its client is
// taking, stay; the newcomer is then refused.
TEST_F(HTTPConnectionRoomTest, OnlyAStalledConnectionGivesItsPlaceToANewcomer) {
    struct Case {
        std::string name;
        std::function<void(HTTPConnectionRoom&, HTTPSessionEntry&)> bring;
        bool afterGrace; // the case is looked at once the grace has passed
        bool givesWay;
        std::chrono::milliseconds caseGrace = grace;
    };
    // Long enough that no pause of a busy machine makes a write that just began look stalled.
    constexpr auto longGrace = 1000ms;
    const std::vector<Case> cases = {
        {"a new connection not reading yet", [](auto&, auto&) {}, true, false},
        {"waiting for its client's first bytes", [](auto& r, auto& e) { r.awaitBytes(e); }, false, true},
        {"holding a whole request it has still to answer",
         [](auto& r, auto& e) {
             r.awaitBytes(e);
             r.receivedRequest(e);
         },
         true, false},
        {"being answered", [](auto& r, auto& e) { r.beginAnswer(e); }, true, false},
        {"writing a document its client has taken nothing of for the grace",
         [](auto& r, auto& e) {
             r.beginAnswer(e);
             r.beginDocumentWrite(e);
         },
         true, true},
        {"writing a document its client took a part of within the grace",
         [=](auto& r, auto& e) {
             r.beginAnswer(e);
             r.beginDocumentWrite(e);
             std::this_thread::sleep_for(longGrace + grace);
             r.endDocumentWrite(e);
             r.beginDocumentWrite(e);
         },
         false, false, longGrace},
        {"between two writes of a document",
         [](auto& r, auto& e) {
             r.beginAnswer(e);
             r.beginDocumentWrite(e);
             r.endDocumentWrite(e);
         },
         true, false},
        {"waiting for the next request after its answer",
         [](auto& r, auto& e) {
             r.beginAnswer(e);
             r.waitForRequest(e);
             r.awaitBytes(e);
         },
         false, true},
    };
    for (const Case& c : cases) {
        room = std::make_unique<HTTPConnectionRoom>(capacity, c.caseGrace);
        filler.clear();
        auto entry = add();
        c.bring(*room, *entry);
        fill(1);
        if (c.afterGrace) {
            std::this_thread::sleep_for(2 * grace);
        }
        const auto newcomer = add();
        EXPECT_EQ(newcomer != nullptr, c.givesWay) << c.name;
        EXPECT_EQ(entry->closing, c.givesWay) << c.name;
        EXPECT_EQ(room->closedForRoom(*entry), c.givesWay) << c.name;
        for (const auto& other : filler) {
            EXPECT_FALSE(other->closing) << c.name;
        }
    }
}

// The connection whose stall began first goes first, whether it waits for a request or for its
// client to take an answer.
TEST_F(HTTPConnectionRoomTest, TheOldestStallGoesFirst) {
    std::vector<std::shared_ptr<HTTPSessionEntry>> stalls;
    for (int i = 0; i < 4; ++i) {
        stalls.push_back(i % 2 == 0 ? waitingForBytes() : writingDocument());
        std::this_thread::sleep_for(5ms);
    }
    fill(stalls.size());
    std::this_thread::sleep_for(2 * grace);
    for (std::size_t i = 0; i < stalls.size(); ++i) {
        ASSERT_NE(add(), nullptr) << "newcomer " << i;
        for (std::size_t j = 0; j < stalls.size(); ++j) {
            EXPECT_EQ(stalls[j]->closing, j <= i) << "stall " << j << " after newcomer " << i;
        }
    }
    EXPECT_EQ(add(), nullptr) << "no stall is left to make room";
}

// A document whose client has been seen reading it gives way only once no waiting connection nor
// unread answer can, though its stall began first, and only once it has paused for longer than
// they: the network may hold back a steady reader's bytes for seconds at a time.
TEST_F(HTTPConnectionRoomTest, AClientSeenReadingItsAnswerGivesWayLast) {
    struct Case {
        std::string name;
        std::function<void(HTTPConnectionRoom&, HTTPSessionEntry&)> seenReading;
    };
    const std::vector<Case> cases = {
        {"seen reading as a write began to wait", [](auto& r, auto& e) { r.beginDocumentWrite(e, true); }},
        {"seen reading while a write waited",
         [](auto& r, auto& e) {
             r.beginDocumentWrite(e);
             r.documentTaken(e, true);
         }},
        {"seen reading in an earlier write of the answer",
         [](auto& r, auto& e) {
             r.beginDocumentWrite(e);
             r.documentTaken(e, true);
             r.endDocumentWrite(e);
             r.beginDocumentWrite(e);
         }},
    };
    constexpr auto readerGrace = 4 * grace;
    for (const Case& c : cases) {
        room = std::make_unique<HTTPConnectionRoom>(capacity, grace, readerGrace);
        filler.clear();
        const auto reader = answering();
        c.seenReading(*room, *reader);
        std::this_thread::sleep_for(5ms);
        // Bytes taken, yet not seen reading: what the sockets take at once.
        const auto unread = writingDocument();
        room->documentTaken(*unread);
        const auto waiting = waitingForBytes();
        fill(3);
        std::this_thread::sleep_for(2 * grace);

        const std::vector<std::shared_ptr<HTTPSessionEntry>> expectedOrder = {unread, waiting, reader};
        for (std::size_t i = 0; i < expectedOrder.size(); ++i) {
            if (expectedOrder[i] == reader) {
                EXPECT_EQ(add(), nullptr) << c.name << ": the reader has not paused for its grace yet";
                EXPECT_FALSE(reader->closing) << c.name;
                std::this_thread::sleep_for(readerGrace);
            }
            ASSERT_NE(add(), nullptr) << c.name << ": newcomer " << i;
            for (std::size_t j = 0; j < expectedOrder.size(); ++j) {
                EXPECT_EQ(expectedOrder[j]->closing, j <= i)
                    << c.name << ": stall " << j << " after newcomer " << i;
            }
        }
        EXPECT_EQ(add(), nullptr) << c.name << ": no stall is left to make room";
    }
}

// After room was made for an opening short of descriptors, the cap is the connections left; it
// comes back as soon as descriptors are free again, not after a while, and while they are not, a
// newcomer takes a stalled connection's place.
TEST_F(HTTPConnectionRoomTest, ALoweredCapComesBackAsDescriptorsFree) {
    capacity = HTTPConnectionRoom::minimumCapacity + 8;
    room = std::make_unique<HTTPConnectionRoom>(capacity, grace);
    std::vector<std::shared_ptr<HTTPSessionEntry>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(waitingForBytes());
    }
    fill(waiting.size());
    ASSERT_EQ(room->giveRoom(2, 0ms), 0u) << "nothing removes the closed ones in this test";
    ASSERT_TRUE(waiting[0]->closing && waiting[1]->closing);
    room->remove(waiting[0]);
    room->remove(waiting[1]);

    std::shared_ptr<HTTPSessionEntry> whileShort;
    bool thirdClosed = false;
    {
        ondaro::testing::StarvedOfDescriptors starved(HTTPConnectionRoom::freeDescriptorMargin / 2);
        whileShort = add();
        thirdClosed = waiting[2]->closing;
    }
    EXPECT_NE(whileShort, nullptr);
    EXPECT_TRUE(thirdClosed) << "with few descriptors free, the newcomer took a stalled connection's place";
    room->remove(waiting[2]);

    // Descriptors are free again: the cap is back, and the last stall stays until it is reached.
    std::vector<std::shared_ptr<HTTPSessionEntry>> newcomers;
    for (int i = 0; i < 2; ++i) {
        newcomers.push_back(add());
        ASSERT_NE(newcomers.back(), nullptr) << i;
        EXPECT_FALSE(waiting[3]->closing) << "newcomer " << i;
    }
    ASSERT_NE(add(), nullptr);
    EXPECT_TRUE(waiting[3]->closing) << "at the full cap again";
}
