import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export interface Plan {
  id: string;
  title: string;
  body: string;
  sourceKind?: string;
  sourceId?: string;
  attachments?: unknown[];
  status: string;
  // Milliseconds since the epoch.
  createdAt: number;
  updatedAt: number;
  pickedUpBy?: string | null;
  pickedUpAt?: number | null;
}

export function createPlanCommands(invoke: InvokeFn = invokeCommand) {
  return {
    listPlans: () => invoke<Plan[]>("plans_list"),
    savePlan: (plan: Plan) => invoke<Plan>("plans_save", { plan }),
    deletePlan: (planId: string) => invoke("plans_delete", { planId }),
    markPlanPickedUp: (planId: string, codingSessionId: string) => invoke("plans_mark_picked_up", { planId, codingSessionId }),
  };
}

export const planCommands = createPlanCommands();
