export * from "./bridge";
export * from "./commands";
export * from "./events";
export * from "./subscriptions";
export type * from "./types";
