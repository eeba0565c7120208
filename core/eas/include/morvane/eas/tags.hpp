// The MS-ASWBXML (code page, token) pairs this client reads and writes, by their standard
// names. One table for the request writers and the answer readers alike.
#pragma once

#include "morvane/eas/wbxml.hpp"

namespace morvane::eas::tags {

// Code page 0: AirSync.
namespace airsync {
// Gives compile-time names to the (page, token) pairs that Element's builders and lookups such as
// leaf, with_text, child and child_u32 accept. The namespaces follow the code pages because a
// token means nothing alone: 0x08 is Change on page 0, ServerId on page 7 and AllOrNone on page
// 17. Lookups compare both halves, so a constant from the wrong namespace still compiles but finds
// no child. Tokens are stored bare, without WBXML's content flag, and must fit the low 6 bits that
// Element writes.
inline constexpr Tag Sync{0, 0x05};
inline constexpr Tag Responses{0, 0x06};
// The same tag serves under Commands and under Responses, so the parent decides its meaning. In a
// response it pairs the ClientId the client chose with the ServerId the server assigned.
inline constexpr Tag Add{0, 0x07};
inline constexpr Tag Change{0, 0x08};
inline constexpr Tag Delete{0, 0x09};
inline constexpr Tag Fetch{0, 0x0A};
inline constexpr Tag SyncKey{0, 0x0B};
inline constexpr Tag ClientId{0, 0x0C};
inline constexpr Tag ServerId{0, 0x0D};
// Status has a different token on most pages that define it: 0x0E here, 0x0C on page 7, 0x0B on
// pages 5 and 14, 0x07 on page 13. Take it from the namespace of the command being read.
inline constexpr Tag Status{0, 0x0E};
inline constexpr Tag Collection{0, 0x0F};
inline constexpr Tag CollectionId{0, 0x12};
inline constexpr Tag GetChanges{0, 0x13};
// An empty tag whose presence is the signal, so test it with child() rather than by its text.
inline constexpr Tag MoreAvailable{0, 0x14};
inline constexpr Tag WindowSize{0, 0x15};
inline constexpr Tag Commands{0, 0x16};
inline constexpr Tag Options{0, 0x17};
inline constexpr Tag FilterType{0, 0x18};
inline constexpr Tag Collections{0, 0x1C};
inline constexpr Tag ApplicationData{0, 0x1D};
inline constexpr Tag DeletesAsMoves{0, 0x1E};
inline constexpr Tag SoftDelete{0, 0x21};
inline constexpr Tag MIMESupport{0, 0x22};
inline constexpr Tag MIMETruncation{0, 0x23};
inline constexpr Tag ConversationMode{0, 0x27};
}  // namespace airsync

// Code page 2: Email.
namespace email {
inline constexpr Tag DateReceived{2, 0x0F};
inline constexpr Tag DisplayTo{2, 0x11};
inline constexpr Tag Importance{2, 0x12};
inline constexpr Tag MessageClass{2, 0x13};
inline constexpr Tag Subject{2, 0x14};
inline constexpr Tag Read{2, 0x15};
inline constexpr Tag To{2, 0x16};
inline constexpr Tag Cc{2, 0x17};
inline constexpr Tag From{2, 0x18};
inline constexpr Tag ReplyTo{2, 0x19};
inline constexpr Tag Categories{2, 0x1B};
inline constexpr Tag Category{2, 0x1C};
inline constexpr Tag MeetingRequest{2, 0x22};
inline constexpr Tag ThreadTopic{2, 0x35};
inline constexpr Tag MIMESize{2, 0x38};
inline constexpr Tag Flag{2, 0x3A};
inline constexpr Tag FlagStatus{2, 0x3B};
inline constexpr Tag FlagType{2, 0x3D};
}  // namespace email

// Code page 22: Email2.
namespace email2 {
// Pages are written in decimal here; 22 goes out as byte 0x16 after a page switch. Mixing these
// with page 2 siblings costs a switch at each change of page.
inline constexpr Tag ConversationId{22, 0x09};
inline constexpr Tag IsDraft{22, 0x15};
}  // namespace email2

// Code page 7: FolderHierarchy.
namespace folder {
inline constexpr Tag DisplayName{7, 0x07};
// Not interchangeable with airsync::ServerId, which is token 0x0D on page 0.
inline constexpr Tag ServerId{7, 0x08};
inline constexpr Tag ParentId{7, 0x09};
inline constexpr Tag Type{7, 0x0A};
inline constexpr Tag Status{7, 0x0C};
inline constexpr Tag Changes{7, 0x0E};
inline constexpr Tag Add{7, 0x0F};
inline constexpr Tag Delete{7, 0x10};
inline constexpr Tag Update{7, 0x11};
inline constexpr Tag SyncKey{7, 0x12};
inline constexpr Tag FolderSync{7, 0x16};
}  // namespace folder

// Code page 14: Provision.
namespace provision {
inline constexpr Tag Provision{14, 0x05};
inline constexpr Tag Policies{14, 0x06};
inline constexpr Tag Policy{14, 0x07};
inline constexpr Tag PolicyType{14, 0x08};
inline constexpr Tag PolicyKey{14, 0x09};
inline constexpr Tag Status{14, 0x0B};
inline constexpr Tag RemoteWipe{14, 0x0C};
}  // namespace provision

// Code page 18: Settings.
namespace settings {
inline constexpr Tag Set{18, 0x08};
inline constexpr Tag DeviceInformation{18, 0x16};
inline constexpr Tag Model{18, 0x17};
inline constexpr Tag FriendlyName{18, 0x19};
inline constexpr Tag OS{18, 0x1A};
inline constexpr Tag UserAgent{18, 0x20};
}  // namespace settings

// Code page 17: AirSyncBase.
namespace airsyncbase {
inline constexpr Tag BodyPreference{17, 0x05};
// Used both in a BodyPreference, for the format asked for, and in a Body, for the format
// delivered.
inline constexpr Tag Type{17, 0x06};
inline constexpr Tag TruncationSize{17, 0x07};
inline constexpr Tag AllOrNone{17, 0x08};
inline constexpr Tag Body{17, 0x0A};
inline constexpr Tag Data{17, 0x0B};
inline constexpr Tag EstimatedDataSize{17, 0x0C};
inline constexpr Tag Truncated{17, 0x0D};
inline constexpr Tag Attachments{17, 0x0E};
inline constexpr Tag Attachment{17, 0x0F};
inline constexpr Tag DisplayName{17, 0x10};
inline constexpr Tag FileReference{17, 0x11};
inline constexpr Tag Method{17, 0x12};
inline constexpr Tag ContentId{17, 0x13};
inline constexpr Tag ContentLocation{17, 0x14};
inline constexpr Tag IsInline{17, 0x15};
inline constexpr Tag NativeBodyType{17, 0x16};
inline constexpr Tag ContentType{17, 0x17};
inline constexpr Tag Preview{17, 0x18};
inline constexpr Tag Location{17, 0x20};
inline constexpr Tag InstanceId{17, 0x2D};
}  // namespace airsyncbase

// Code page 5: Move.
namespace move {
inline constexpr Tag MoveItems{5, 0x05};
inline constexpr Tag Move{5, 0x06};
inline constexpr Tag SrcMsgId{5, 0x07};
inline constexpr Tag SrcFldId{5, 0x08};
inline constexpr Tag DstFldId{5, 0x09};
inline constexpr Tag Response{5, 0x0A};
inline constexpr Tag Status{5, 0x0B};
// A moved message may get a new id, so a Response pairs the old SrcMsgId with this one.
inline constexpr Tag DstMsgId{5, 0x0C};
}  // namespace move

// Code page 13: Ping.
namespace ping {
inline constexpr Tag Ping{13, 0x05};
inline constexpr Tag Status{13, 0x07};
inline constexpr Tag HeartbeatInterval{13, 0x08};
inline constexpr Tag Folders{13, 0x09};
inline constexpr Tag Folder{13, 0x0A};
inline constexpr Tag Id{13, 0x0B};
inline constexpr Tag Class{13, 0x0C};
}  // namespace ping

// Code page 15: Search.
namespace search {
inline constexpr Tag Result{15, 0x0E};
// Its children come from other pages, such as Email, and need those namespaces' constants.
inline constexpr Tag Properties{15, 0x0F};
inline constexpr Tag LongId{15, 0x18};
}  // namespace search

}  // namespace morvane::eas::tags
